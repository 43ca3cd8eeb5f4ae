import { leavesNothingForTheNextFile } from './probe';

leavesNothingForTheNextFile();

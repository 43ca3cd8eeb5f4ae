// The two probe files alone, in one worker, so that the second runs where the first ran.
import base from '../../../vite.config';

export default {
  ...base,
  test: { ...base.test, include: ['src/test/isolation/*.case.ts'], maxWorkers: 1 },
};

// A test that fails while a real Core runs prints the end of that Core's log: the failure says
// what the page or the test saw, the log what the Core was doing meanwhile (a time-out alone
// says neither).
import { beforeEach } from 'vitest';
import { runningCoreLogs } from './real_core';

beforeEach(({ onTestFailed }) => {
  onTestFailed(() => {
    const logs = runningCoreLogs();
    if (logs) console.error(logs);
  });
});

// Module state: a file that evaluated this module anew sees it untouched.
export const probeModule = { touched: false };

export * from './tokens';
export * from './builtin';
export * from './overrides';
export * from './installed';
export * from './files';
export * from './choose';

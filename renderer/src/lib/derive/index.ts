export * from './caption_tags';
export * from './requests';
export * from './recipe';
export * from './starters';

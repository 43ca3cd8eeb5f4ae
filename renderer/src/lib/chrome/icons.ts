// The icon names the sprite provides; other screens refer to icons by these names.
export const ICON_NAMES = Object.freeze([
  'home', 'create', 'download', 'upload', 'music', 'waveform', 'plugin', 'skin', 'settings',
  'play', 'pause', 'stop', 'volume', 'volume-muted', 'mail', 'github', 'search',
  'chevron-left', 'chevron-right', 'chevron-up', 'chevron-down', 'check', 'close', 'minimize',
  'maximize', 'restore', 'refresh', 'history', 'star', 'star-filled', 'thumb-up', 'thumb-down',
  'remix', 'eye', 'trash', 'edit', 'copy', 'folder', 'flame', 'book', 'map', 'info', 'dot',
  'grid', 'shield', 'cube', 'lens', 'stems', 'mic', 'drum', 'bass', 'guitar', 'piano', 'layers',
  'headphones', 'metronome', 'key',
] as const);
export type IconName = (typeof ICON_NAMES)[number];

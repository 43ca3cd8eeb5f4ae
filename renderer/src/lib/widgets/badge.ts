// The tones a badge takes; each maps to a state colour of the skin.
export type BadgeTone = 'neutral' | 'accent' | 'success' | 'warning' | 'danger' | 'info';

export type DeriveKind = 'cover' | 'extend' | 'repaint';

export const deriveDialog = $state<{ kind: DeriveKind | null; trackId: string | null }>({
  kind: null,
  trackId: null,
});

/** Opens the derive dialog of `kind` for a library track; the dialog host renders it. */
export function openDerive(kind: DeriveKind, trackId: string): void {
  deriveDialog.kind = kind;
  deriveDialog.trackId = trackId;
}

export function closeDerive(): void {
  deriveDialog.kind = null;
  deriveDialog.trackId = null;
}

// Spoken texts of the cover strength and edge-keep sliders.

export function strengthText(v: number): string {
  if (v <= 0.35) return 'Stays close to the original';
  if (v >= 0.65) return 'Moves far from the original';
  return 'Halfway between';
}

export function edgeText(v: number): string {
  if (v <= 0.35) return 'Blends the new part into its surroundings';
  if (v >= 0.65) return 'Keeps the original right up to the edges';
  return 'Halfway between';
}

// How media URLs are written: the scheme form ("quarn-track://id") or the loopback host form
// ("http://quarn-track.localhost/id"), whichever the shell's web view uses.

export type MediaScheme = 'quarn-track' | 'quarn-stem' | 'quarn-probe';
export type MediaUrlForm = { kind: 'scheme' } | { kind: 'localhost'; protocol: string };

let form: MediaUrlForm = { kind: 'scheme' };

export function setMediaUrlForm(next: MediaUrlForm): void {
  form = next;
}

export function getMediaUrlForm(): MediaUrlForm {
  return form;
}

export function mediaUrlFormFrom(convertFileSrc?: ((path: string, scheme: string) => string) | null): MediaUrlForm {
  if (typeof convertFileSrc !== 'function') return { kind: 'scheme' };
  let probe: unknown;
  try {
    probe = convertFileSrc('probe', 'quarn-track');
  } catch {
    return { kind: 'scheme' };
  }
  if (typeof probe !== 'string') return { kind: 'scheme' };
  const m = /^([a-z][a-z0-9+.-]*):\/\/quarn-track\.localhost\//i.exec(probe);
  return m ? { kind: 'localhost', protocol: m[1].toLowerCase() } : { kind: 'scheme' };
}

export function mediaUrl(scheme: MediaScheme, path: string): string {
  if (form.kind === 'localhost') return `${form.protocol}://${scheme}.localhost/${path}`;
  return `${scheme}://${path}`;
}

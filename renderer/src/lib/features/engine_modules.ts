// Derived takes, the engine descriptor, the engine doctor, the model shelf, tool plug-ins and
// track attachments.
import type { EngineDescriptor } from '../core/channel_records';
import type { CoverSubmission, ExtendRequest, RepaintRequest } from '../derive/requests';
import type { Call } from '../core/channels';
import { coreInvoke, gesture, shellGesture, slot, type FeatureContext } from './context';

export interface DeriveApi {
  extend(request: ExtendRequest): Call<'generation:extend'>;
  cover(submission: CoverSubmission): Call<'generation:cover'>;
  repaint(request: RepaintRequest): Call<'generation:repaint'>;
  cancel(jobId: string): Call<'generation:derive-cancel'>;
}
export const deriveSlot = slot<DeriveApi>();
export const deriveApi = () => deriveSlot.get();

export interface EngineDescriptorApi {
  activeDescriptor(): Call<'engine:activeDescriptor'>;
}
export const engineDescriptorSlot = slot<EngineDescriptorApi>();
export const engineDescriptorApi = () => engineDescriptorSlot.get();

/** The cover channel's argument: the request, with `loose` only for a new take. */
export function coverWireForm(submission: CoverSubmission): Record<string, unknown> {
  const wire: Record<string, unknown> = { ...submission.request };
  if (submission.advanced.loose === true) wire.loose = true;
  return wire;
}

export function bootGenerationDerive(ctx: FeatureContext): void {
  const invoke = coreInvoke(ctx);
  deriveSlot.set({
    extend: (request) => invoke('generation:extend', request),
    cover: (submission) => invoke('generation:cover', coverWireForm(submission)),
    repaint: (request) => invoke('generation:repaint', request),
    cancel: (jobId) => invoke('generation:derive-cancel', { jobId }),
  });
  engineDescriptorSlot.set({ activeDescriptor: () => invoke('engine:activeDescriptor') });
}

export async function loadActiveDescriptor(): Promise<EngineDescriptor | null> {
  const api = engineDescriptorApi();
  if (!api) return null;
  try {
    const r = await api.activeDescriptor();
    if (!r.ok || r.data?.status !== 'active') return null;
    return r.data.descriptor ?? null;
  } catch {
    return null;
  }
}

export interface EngineDoctorApi {
  doctor(): Call<'engine:doctor'>;
}
export const engineDoctorSlot = slot<EngineDoctorApi>();
export const engineDoctorApi = () => engineDoctorSlot.get();

export function bootEngineDoctor(ctx: FeatureContext): void {
  const invoke = coreInvoke(ctx);
  engineDoctorSlot.set({ doctor: () => invoke('engine:doctor') });
}

export interface ModelShelfApi {
  shelf(): Call<'models:shelf'>;
  remove(pluginId: string): Call<'models:remove'>;
}
export const modelShelfSlot = slot<ModelShelfApi>();
export const modelShelfApi = () => modelShelfSlot.get();

export function bootModelShelf(ctx: FeatureContext): void {
  const invoke = coreInvoke(ctx);
  modelShelfSlot.set({
    shelf: () => invoke('models:shelf'),
    remove: (pluginId) => invoke('models:remove', { pluginId }),
  });
}

export interface ToolPluginsApi {
  list(): Call<'tool-plugins:list'>;
  analyze(pluginId: string, trackId: string): Call<'tool-plugins:analyze'>;
  attachments(trackId: string): Call<'track:attachments'>;
  reveal: ((trackId: string, attachmentId: string) => Call<'track:attachment-reveal'>) | null;
}
export const toolPluginsSlot = slot<ToolPluginsApi>();
export const toolPluginsApi = () => toolPluginsSlot.get();

export function bootToolPlugins(ctx: FeatureContext): void {
  const invoke = coreInvoke(ctx);
  const host = ctx.host;
  toolPluginsSlot.set({
    list: () => invoke('tool-plugins:list'),
    analyze: (pluginId, trackId) => invoke('tool-plugins:analyze', { pluginId, trackId }),
    attachments: (trackId) => invoke('track:attachments', { trackId }),
    reveal:
      host && shellGesture(ctx, 'track:attachment-reveal')
        ? (trackId, attachmentId) => gesture(host, 'track:attachment-reveal', [{ trackId, attachmentId }])
        : null,
  });
}

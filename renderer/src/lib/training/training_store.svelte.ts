// The page's one training store: the job list kept current from the Core's pushes, the latest
// stage progress, and the job actions, whose failures are kept as the Core's text.
import { quarn } from '../core/bridge';
import { isObject } from '../core/reply';
import { userMessage } from '../core/user_message';
import { LOAD_FAILURE, START_FAILURE, asJobs, type TrainingJobView, type TrainingProgressEvent } from './records';

export interface StartResult {
  ok: boolean;
  error?: string;
}

function failureText(cause: unknown, fallback: string): string {
  if (isObject(cause) && typeof cause.error === 'string') return cause.error;
  if (cause instanceof Error) return cause.message;
  return fallback;
}

export class TrainingStore {
  jobs = $state<TrainingJobView[]>([]);
  progress = $state<TrainingProgressEvent | null>(null);
  loaded = $state(false);
  error = $state<string | null>(null);
  private subscribed = false;
  private receivedPush = false;

  get active(): TrainingJobView | null {
    return this.jobs.find((j) => j.status === 'running' || j.status === 'uploading') ?? null;
  }
  get history(): TrainingJobView[] {
    const active = this.active;
    return this.jobs.filter((j) => j !== active);
  }

  async initialize(): Promise<void> {
    const api = quarn();
    if (!this.subscribed) {
      this.subscribed = true;
      api.training.onJobs((payload: unknown) => {
        const jobs = asJobs(payload);
        if (!jobs) return;
        this.receivedPush = true;
        this.jobs = jobs;
        this.loaded = true;
      });
      api.training.onProgress((payload: unknown) => {
        if (isObject(payload) && typeof payload.jobId === 'string') this.progress = payload as unknown as TrainingProgressEvent;
      });
    }
    try {
      const r = await api.training.list();
      if (r.ok) {
        const jobs = asJobs(r.data);
        if (jobs && !this.receivedPush) this.jobs = jobs;
      } else if (!this.receivedPush) {
        this.error = userMessage(r, LOAD_FAILURE);
      }
    } catch (e) {
      if (!this.receivedPush) this.error = userMessage(e, LOAD_FAILURE);
    }
    this.loaded = true;
  }

  async start(input: unknown): Promise<StartResult> {
    try {
      const r = await quarn().training.start(input);
      if (!r.ok) return { ok: false, error: r.error };
      // The reply carries the new job; the list push that follows replaces the whole list, so
      // the running job shows at once rather than after that push.
      const [started] = asJobs([r.data]) ?? [];
      if (started && !this.jobs.some((j) => j.id === started.id)) this.jobs = [started, ...this.jobs];
      return { ok: true };
    } catch (e) {
      return { ok: false, error: failureText(e, START_FAILURE) };
    }
  }

  private async act(call: (id: string) => Promise<{ ok: boolean; error?: string }>, id: string): Promise<void> {
    try {
      const r = await call(id);
      if (!r.ok) this.error = r.error ?? null;
    } catch (e) {
      this.error = failureText(e, 'That training action did not finish.');
    }
  }
  cancel = (id: string) => this.act((j) => quarn().training.cancel(j), id);
  resume = (id: string) => this.act((j) => quarn().training.resume(j), id);
  deleteJob = (id: string) => this.act((j) => quarn().training.deleteJob(j), id);
  retryUpload = (id: string) => this.act((j) => quarn().training.retryUpload(j), id);
}

export const training = new TrainingStore();

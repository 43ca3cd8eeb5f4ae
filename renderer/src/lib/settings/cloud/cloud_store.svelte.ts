// The Cloud providers card's state: the snapshot the Core last answered, the keys being typed,
// the running action and the error line. Every action answers the whole snapshot, which replaces
// the old one; a refusal keeps the old one and shows the Core's text.
import { quarn } from '../../core/bridge';
import type { Reply } from '../../core/reply';
import type { CloudProviderId, CloudSnapshot, CloudTask } from './cloud_providers';

type Call = () => Promise<Reply<unknown>>;

export class CloudProvidersStore {
  snapshot = $state<CloudSnapshot | null>(null);
  keys = $state<Record<CloudProviderId, string>>({ openrouter: '', imagerouter: '' });
  busy = $state<string | null>(null);
  error = $state<string | null>(null);

  private async run(action: string, call: Call): Promise<boolean> {
    this.busy = action;
    this.error = null;
    try {
      const r = await call();
      if (!r.ok) {
        this.error = r.error;
        return false;
      }
      this.snapshot = r.data as CloudSnapshot;
      return true;
    } finally {
      this.busy = null;
    }
  }

  load = () => this.run('load', () => quarn().cloudProviders.snapshot());
  setEnabled = (p: CloudProviderId, on: boolean) => this.run('enable', () => quarn().cloudProviders.setEnabled(p, on));
  acknowledge = (p: CloudProviderId) => this.run('consent', () => quarn().cloudProviders.acknowledgeConsent(p));
  test = (p: CloudProviderId) => this.run('test', () => quarn().cloudProviders.test(p));
  removeKey = (p: CloudProviderId) => this.run('remove', () => quarn().cloudProviders.removeKey(p));
  setTask = (p: CloudProviderId, task: CloudTask, on: boolean) =>
    this.run('task', () => quarn().cloudProviders.setTask(p, task, on));
  refresh = (p: CloudProviderId) => this.run('refresh', () => quarn().cloudProviders.refreshModels(p));
  setDefault = (task: CloudTask, model: string) =>
    this.run('default', () => (model ? quarn().cloudProviders.setDefault(task, model) : quarn().cloudProviders.setDefault(task)));

  /** The typed key goes to the save channel only; it is emptied once the Core kept it. */
  async saveKey(p: CloudProviderId): Promise<void> {
    const key = this.keys[p];
    if (await this.run('save', () => quarn().cloudProviders.saveKey(p, key))) this.keys[p] = '';
  }
}

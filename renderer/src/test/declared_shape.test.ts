import { describe, expect, it } from 'vitest';
import { shapeFaults } from './declared_shape';

const source = `
interface Tool { id: string; version: string }
type Mood = 'calm' | 'wild';
export interface Reply {
  name: string;
  count: number;
  on: boolean;
  tags: string[];
  note?: string;
  when: number | null;
  tool: Tool;
  state: 'done' | 'failed';
  mood: Mood;
  extra: unknown;
}
`;

const good = {
  name: 'a',
  count: 1,
  on: true,
  tags: ['x'],
  when: null,
  tool: { id: 't', version: '1' },
  state: 'done',
  mood: 'calm',
  extra: [1],
};
const { name: _name, ...nameless } = good;

describe('a reply held against its declared interface', () => {
  it('finds nothing in a reply of the declared shape', () => {
    expect(shapeFaults(good, source, 'Reply')).toEqual([]);
    expect(shapeFaults({ ...good, note: 'n', when: 5 }, source, 'Reply')).toEqual([]);
  });

  it.each([
    ['a missing member', nameless, ['Reply.name: missing']],
    ['an undeclared member', { ...good, more: 1 }, ['Reply.more: not declared in Reply']],
    ['a wrong kind', { ...good, count: '1' }, ['Reply.count: string, declared number']],
    ['a wrong element', { ...good, tags: ['x', 2] }, ['Reply.tags[1]: number, declared string']],
    ['a member of a member', { ...good, tool: { id: 't' } }, ['Reply.tool.version: missing']],
    ['no alternative of a union', { ...good, when: 'now' }, ['Reply.when: string, declared number']],
    ['another text than the declared ones', { ...good, state: 'gone' }, ['Reply.state: "gone", declared "done"']],
    ['a text outside a named union', { ...good, mood: 'sad' }, ['Reply.mood: "sad", declared "calm"']],
    ['not an object', [good], ['Reply: array, declared Reply']],
  ])('names %s', (_what, value, faults) => {
    expect(shapeFaults(value, source, 'Reply')).toEqual(faults);
  });

  it('names an interface the source does not declare', () => {
    expect(shapeFaults(good, source, 'Other')).toEqual(['Other is not declared in this source']);
  });
});

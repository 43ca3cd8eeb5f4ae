// A deeply reactive object for component tests whose props are records the component edits.
export function reactive<T extends object>(value: T): T {
  const state = $state(value);
  return state;
}

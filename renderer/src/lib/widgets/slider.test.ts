import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import Slider from './Slider.svelte';
import { clampSnap, decimalsOf, sliderRatio, sliderValueForKey, sliderValueForPointer } from './slider';

describe('slider value rules', () => {
  it.each([
    // value, min, max, step, want
    [0.15000000000000002, 0, 1, 0.05, 0.15],
    [7.4, 0, 10, 1, 7],
    [7.5, 0, 10, 1, 8],
    [-7.5, -10, 0, 1, -7],
    [12, 0, 10, 1, 10],
    [-3, 0, 10, 1, 0],
    [9.9, 0, 10, 3, 9],
    [3.25, -60, 6, 0.5, 3.5],
    [0.123456, 0, 1, 'any' as const, 0.123456],
    [5, 3, 3, 1, 3],
    [5, 4, 3, 1, 4],
  ])('snaps %d within %d..%d by %s to %d', (v, min, max, step, want) => {
    expect(clampSnap(v, min, max, step)).toBe(want);
  });

  it.each([
    [0.05, 2],
    [1, 0],
    [0.5, 1],
    [1e-7, 7],
    [-60, 0],
    [2.125, 3],
  ])('counts the decimals of %d as %d', (x, want) => {
    expect(decimalsOf(x)).toBe(want);
  });

  it.each([
    ['ArrowRight', { value: 0.1, min: 0, max: 1, step: 0.05 }, 0.15],
    ['ArrowUp', { value: 0.1, min: 0, max: 1, step: 0.05 }, 0.15],
    ['ArrowLeft', { value: 0.1, min: 0, max: 1, step: 0.05 }, 0.05],
    ['PageUp', { value: 3, min: -60, max: 6, step: 0.5, pageStep: 6 }, 6],
    ['PageDown', { value: 3, min: -60, max: 6, step: 0.5, pageStep: 6 }, -3],
    ['Home', { value: 3, min: -60, max: 6, step: 0.5, pageStep: 6 }, -60],
    ['End', { value: 3, min: -60, max: 6, step: 0.5 }, 6],
    ['PageUp', { value: 0, min: 0, max: 100, step: 1 }, 10],
    ['ArrowRight', { value: 0.3, min: 0, max: 1, step: 'any' as const }, 1],
    ['ArrowRight', { value: 0.3, min: 0, max: 1, step: 'any' as const, keyStep: 0.01 }, 0.31],
    ['ArrowDown', { value: 5, min: 5, max: 5, step: 1 }, 5],
    ['End', { value: 5, min: 5, max: 5, step: 1 }, 5],
  ])('%s from %j gives %d', (key, shape, want) => {
    expect(sliderValueForKey(key, shape)).toBeCloseTo(want, 12);
  });

  it('leaves other keys alone', () => {
    expect(sliderValueForKey('Enter', { value: 1, min: 0, max: 2, step: 1 })).toBeNull();
    expect(sliderValueForKey('a', { value: 1, min: 0, max: 2, step: 1 })).toBeNull();
  });

  it.each([
    [{ x: 50, y: 0 }, false, 50],
    [{ x: -20, y: 0 }, false, 0],
    [{ x: 500, y: 0 }, false, 100],
    [{ x: 0, y: 75 }, true, 25],
  ])('maps the pointer at %j (vertical %s) to %d', (point, vertical, want) => {
    const box = { left: 0, bottom: 100, width: 100, height: 100 };
    expect(sliderValueForPointer(point, box, { min: 0, max: 100, step: 1 }, vertical)).toBe(want);
  });

  it('gives no value for a box without extent', () => {
    expect(
      sliderValueForPointer({ x: 1, y: 1 }, { left: 0, bottom: 0, width: 0, height: 0 }, { min: 0, max: 1, step: 'any' }, false),
    ).toBeNull();
  });

  it.each([
    [5, 0, 10, 0.5],
    [-1, 0, 10, 0],
    [11, 0, 10, 1],
    [3, 3, 3, 0],
  ])('ratio of %d in %d..%d is %d', (v, min, max, want) => {
    expect(sliderRatio(v, min, max)).toBe(want);
  });
});

describe('Slider', () => {
  it('steps with keys, reports input then change, and suppresses the default', async () => {
    const oninput = vi.fn();
    const onchange = vi.fn();
    render(Slider, { props: { label: 'Gain', value: 0.1, min: 0, max: 1, step: 0.05, oninput, onchange } });
    const el = screen.getByRole('slider', { name: 'Gain' });
    const notCancelled = await fireEvent.keyDown(el, { key: 'ArrowRight' });
    expect(notCancelled).toBe(false);
    expect(oninput).toHaveBeenCalledWith(0.15);
    expect(onchange).toHaveBeenCalledWith(0.15);
    expect(el.getAttribute('aria-valuenow')).toBe('0.15');
    expect(await fireEvent.keyDown(el, { key: 'x' })).toBe(true);
    expect(oninput).toHaveBeenCalledTimes(1);
  });

  it('draws its parts and accessibility attributes', () => {
    render(Slider, { props: { label: 'Pan', valuetext: 'centre', title: 'Pan', value: 25, class: 'pan', vertical: true } });
    const el = screen.getByRole('slider', { name: 'Pan' });
    expect(el.className).toContain('kit-slider');
    expect(el.className).toContain('pan');
    expect(el.className).toContain('kit-slider-vertical');
    expect(el.getAttribute('aria-valuetext')).toBe('centre');
    expect(el.getAttribute('aria-orientation')).toBe('vertical');
    expect(el.getAttribute('tabindex')).toBe('0');
    expect(el.style.getPropertyValue('--slider-ratio')).toBe('0.25');
    expect(el.querySelector('.kit-slider-fill')).not.toBeNull();
    expect(el.querySelector('.kit-slider-thumb')).not.toBeNull();
  });

  it('ignores keys while disabled and leaves the tab order', async () => {
    const oninput = vi.fn();
    render(Slider, { props: { label: 'Off', value: 3, disabled: true, oninput } });
    const el = screen.getByRole('slider', { name: 'Off' });
    expect(el.getAttribute('tabindex')).toBe('-1');
    expect(el.getAttribute('aria-disabled')).toBe('true');
    await fireEvent.keyDown(el, { key: 'ArrowRight' });
    expect(oninput).not.toHaveBeenCalled();
  });

  it('a drag that ends where it started gives input but no change', async () => {
    const oninput = vi.fn();
    const onchange = vi.fn();
    render(Slider, { props: { label: 'Drag', value: 0, min: 0, max: 100, oninput, onchange } });
    const el = screen.getByRole('slider', { name: 'Drag' });
    el.getBoundingClientRect = () => ({
      left: 0,
      top: 0,
      right: 100,
      bottom: 10,
      width: 100,
      height: 10,
      x: 0,
      y: 0,
      toJSON: () => ({}),
    });
    await fireEvent.pointerDown(el, { button: 0, clientX: 40, clientY: 5, pointerId: 1 });
    await fireEvent.pointerMove(el, { clientX: 0, clientY: 5, pointerId: 1 });
    await fireEvent.pointerUp(el, { clientX: 0, clientY: 5, pointerId: 1 });
    expect(oninput.mock.calls.map((c) => c[0])).toEqual([40, 0]);
    expect(onchange).not.toHaveBeenCalled();
    await fireEvent.pointerDown(el, { button: 0, clientX: 70, clientY: 5, pointerId: 1 });
    await fireEvent.pointerUp(el, { clientX: 70, clientY: 5, pointerId: 1 });
    expect(onchange).toHaveBeenCalledWith(70);
  });
});

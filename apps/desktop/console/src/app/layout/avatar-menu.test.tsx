import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AvatarMenu } from './avatar-menu';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  sessionStorage.clear();
  localStorage.clear();
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  act(() =>
    root.render(
      <MemoryRouter>
        <AvatarMenu />
      </MemoryRouter>,
    ),
  );
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const menu = () => container.querySelector('[role="menu"]');
const open = () => act(() => container.querySelector<HTMLButtonElement>('.avatar-button')!.click());

describe('avatar menu', () => {
  it.each([
    ['a click outside it', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
  ])('closes on %s', (_name, dismiss) => {
    open();
    expect(menu()).not.toBeNull();
    act(() => {
      dismiss();
    });
    expect(menu()).toBeNull();
  });

  it('stays open for a click inside it and for other keys', () => {
    open();
    act(() => {
      menu()!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(menu()).not.toBeNull();
  });
});

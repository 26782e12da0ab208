import { C } from '../look/palette.ts';

// The popover's card comes later; an empty card of its shape stands in.
export function PopoverView() {
  return (
    <div data-view="popover" style={{ height: '100%', boxSizing: 'border-box', padding: 10 }}>
      <div
        style={{
          height: '100%',
          borderRadius: 20,
          background: 'rgba(20,20,27,0.96)',
          border: `1px solid ${C.hair}`,
          boxShadow: 'inset 0 1px 0 rgba(255,255,255,.06), 0 20px 50px rgba(0,0,0,.55)',
        }}
      />
    </div>
  );
}

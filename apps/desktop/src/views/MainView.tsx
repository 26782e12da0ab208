import { LogoMark, Wordmark } from '../look/pictures.tsx';

// The main window's frame and bodies come later; this keeps the window's
// look while they do.
export function MainView() {
  return (
    <div
      data-view="main"
      style={{
        height: '100%',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 8,
        background: 'radial-gradient(130% 80% at 50% -10%, #17171f 0%, #0c0c12 48%, #09090d 100%)',
      }}
    >
      <LogoMark size={18} />
      <Wordmark size={18} />
    </div>
  );
}

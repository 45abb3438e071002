import type { CSSProperties } from 'react';
import { BorderOutlined, CloseOutlined, MinusOutlined } from '@ant-design/icons';
import { getRuntime, isDesktop } from './runtime';

// The window is dragged by its title bar; the buttons must stay clickable.
const drag = { WebkitAppRegion: 'drag', '--tq-drag-region': 'drag' } as CSSProperties;
const noDrag = { WebkitAppRegion: 'no-drag', '--tq-drag-region': 'no-drag' } as CSSProperties;

const buttonStyle: CSSProperties = {
  ...noDrag,
  width: 46,
  height: 32,
  border: 'none',
  background: 'transparent',
  cursor: 'pointer',
};

/** The desktop window's own title bar, shown only with the runtime object. */
export default function DesktopTitleBar() {
  const rt = getRuntime();
  if (!isDesktop() || !rt) return null;
  return (
    <div className="tq-titlebar" style={drag}>
      <div className="tq-titlebar-brand">
        <img src="/logo.png" alt="" width={18} height={18} />
        <strong>墨维</strong>
        <span className="tq-titlebar-note">店面管理系统</span>
      </div>
      <div className="tq-titlebar-buttons">
        <button type="button" style={buttonStyle} title="最小化" onClick={() => rt.WindowMinimise?.()}>
          <MinusOutlined />
        </button>
        <button type="button" style={buttonStyle} title="最大化" onClick={() => rt.WindowToggleMaximise?.()}>
          <BorderOutlined />
        </button>
        <button type="button" style={buttonStyle} title="关闭" onClick={() => rt.Quit?.()}>
          <CloseOutlined />
        </button>
      </div>
    </div>
  );
}

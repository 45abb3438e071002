import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { Dropdown, Tooltip, type MenuProps } from 'antd';
import { CloseOutlined, HomeOutlined, ReloadOutlined } from '@ant-design/icons';
import { HOME_PATH } from '../config';
import {
  closeAll,
  closeOthers,
  closeRight,
  closeTab,
  contextMenuState,
  initialTabs,
  loadTabs,
  moveTab,
  saveTabs,
  withTabFor,
  type Tab,
  type TabChange,
} from './tabs';

export interface RouteTabsProps {
  names: Map<string, string>;
  onRefresh(): void;
}

/** The strip of open pages above the content. */
export default function RouteTabs({ names, onRefresh }: RouteTabsProps) {
  const location = useLocation();
  const navigate = useNavigate();
  const current = location.pathname;
  const [tabs, setTabs] = useState<Tab[]>(() => initialTabs(loadTabs(), names.get(HOME_PATH)));
  const [dragging, setDragging] = useState<string | null>(null);
  const stripRef = useRef<HTMLDivElement>(null);

  const commit = (next: Tab[]) => {
    setTabs(next);
    saveTabs(next);
  };

  const apply = (change: TabChange) => {
    commit(change.tabs);
    if (change.navigate && change.navigate !== current) navigate(change.navigate, { replace: true });
  };

  useEffect(() => {
    setTabs((prev) => {
      const next = withTabFor(prev, current, names.get(current));
      if (!next) return prev;
      saveTabs(next);
      return next;
    });
  }, [current, names]);

  useEffect(() => {
    const el = stripRef.current?.querySelector<HTMLElement>('.tq-tab.tq-active');
    el?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [current, tabs]);

  const contextItems = (path: string): MenuProps['items'] => {
    const st = contextMenuState(tabs, path, current);
    return [
      { key: 'refresh', label: '刷新当前页', disabled: !st.refresh },
      { key: 'close', label: '关闭', disabled: !st.close },
      { key: 'others', label: '关闭其他', disabled: !st.closeOthers },
      { key: 'right', label: '关闭右侧', disabled: !st.closeRight },
      { key: 'all', label: '关闭全部 (保留首页)' },
    ];
  };

  const onContext = (path: string, key: string) => {
    switch (key) {
      case 'refresh':
        onRefresh();
        break;
      case 'close':
        apply(closeTab(tabs, path, current));
        break;
      case 'others':
        apply(closeOthers(tabs, path, current));
        break;
      case 'right':
        apply(closeRight(tabs, path, current));
        break;
      case 'all':
        apply(closeAll(tabs));
        break;
    }
  };

  return (
    <div className="tq-tabs">
      <div className="tq-tabs-strip" ref={stripRef}>
        {tabs.map((tab) => {
          const home = tab.path === HOME_PATH;
          return (
            <Dropdown
              key={tab.path}
              trigger={['contextMenu']}
              menu={{ items: contextItems(tab.path), onClick: ({ key }) => onContext(tab.path, key) }}
            >
              <div
                className={`tq-tab${tab.path === current ? ' tq-active' : ''}${dragging === tab.path ? ' tq-dragging' : ''}`}
                draggable={!home}
                onClick={() => tab.path !== current && navigate(tab.path)}
                onDragStart={(e) => {
                  setDragging(tab.path);
                  e.dataTransfer.effectAllowed = 'move';
                }}
                onDragEnd={() => setDragging(null)}
                onDragOver={(e) => {
                  if (!home && dragging) e.preventDefault();
                }}
                onDrop={(e) => {
                  e.preventDefault();
                  if (dragging) {
                    const next = moveTab(tabs, dragging, tab.path);
                    if (next) commit(next);
                  }
                  setDragging(null);
                }}
              >
                {home && <HomeOutlined />}
                <span>{tab.name}</span>
                {!home && (
                  <CloseOutlined
                    className="tq-tab-close"
                    aria-label="关闭"
                    onClick={(e) => {
                      e.stopPropagation();
                      apply(closeTab(tabs, tab.path, current));
                    }}
                  />
                )}
              </div>
            </Dropdown>
          );
        })}
      </div>
      <Tooltip title="刷新当前页">
        <button type="button" className="tq-tabs-refresh" onClick={onRefresh} aria-label="刷新当前页">
          <ReloadOutlined />
        </button>
      </Tooltip>
    </div>
  );
}

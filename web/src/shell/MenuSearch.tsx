import { useEffect, useMemo, useRef, useState } from 'react';
import { Input, Modal, type InputRef } from 'antd';
import { SearchOutlined } from '@ant-design/icons';
import { searchMenu, type SearchItem } from './menuLogic';

export interface MenuSearchProps {
  open: boolean;
  items: SearchItem[];
  onClose(): void;
  onSelect(item: SearchItem): void;
}

/** The keyboard menu search dialog (Ctrl+K / Cmd+K). */
export default function MenuSearch({ open, items, onClose, onSelect }: MenuSearchProps) {
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const inputRef = useRef<InputRef>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const results = useMemo(() => searchMenu(items, query), [items, query]);

  useEffect(() => {
    if (!open) return;
    setQuery('');
    setActive(0);
    const t = setTimeout(() => inputRef.current?.focus(), 50);
    return () => clearTimeout(t);
  }, [open]);

  useEffect(() => setActive(0), [query]);

  useEffect(() => {
    const row = listRef.current?.querySelector<HTMLElement>(`[data-index="${active}"]`);
    row?.scrollIntoView?.({ block: 'nearest' });
  }, [active]);

  const choose = (item: SearchItem | undefined) => {
    if (!item) return;
    onClose();
    onSelect(item);
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      if (results.length) setActive((a) => (a + 1) % results.length);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (results.length) setActive((a) => (a - 1 + results.length) % results.length);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      choose(results[active]);
    }
  };

  return (
    <Modal
      open={open}
      onCancel={onClose}
      footer={null}
      closable={false}
      width={560}
      destroyOnClose
      className="tq-menu-search"
      styles={{ body: { padding: 0 } }}
    >
      <Input
        ref={inputRef}
        size="large"
        prefix={<SearchOutlined />}
        placeholder="搜索菜单 (↑↓ 选择, Enter 跳转, Esc 关闭)"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={onKeyDown}
        variant="borderless"
        style={{ padding: '12px 16px' }}
      />
      <div ref={listRef} className="tq-menu-search-list" role="listbox">
        {results.length === 0 ? (
          <div className="tq-menu-search-empty">{query.trim() ? '未找到匹配菜单' : '输入关键词搜索'}</div>
        ) : (
          results.map((item, i) => (
            <div
              key={item.path}
              data-index={i}
              role="option"
              aria-selected={i === active}
              className={`tq-menu-search-item${i === active ? ' tq-active' : ''}`}
              onMouseEnter={() => setActive(i)}
              onClick={() => choose(item)}
            >
              <div className="tq-menu-search-name">{item.name}</div>
              {item.parents.length > 0 && <div className="tq-menu-search-parents">{item.parents.join(' / ')}</div>}
            </div>
          ))
        )}
      </div>
      <div className="tq-menu-search-footer">
        <span>
          <kbd>↑</kbd>
          <kbd>↓</kbd> 移动
        </span>
        <span>
          <kbd>Enter</kbd> 跳转
        </span>
        <span>
          <kbd>Esc</kbd> 关闭
        </span>
        <span style={{ marginLeft: 'auto' }}>共 {results.length} 项</span>
      </div>
    </Modal>
  );
}

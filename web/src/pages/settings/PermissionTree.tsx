import { Button, Space, Tree, Typography } from 'antd';
import type { DataNode } from 'antd/es/tree';
import { useMemo, type ReactNode } from 'react';
import { allPermKeys, toggleNode, treeCheckedKeys, type PermGroup } from './identityLogic';

/**
 * The catalogue as a tree of modules and their permissions. A module's box checks or clears all its
 * permissions and shows half checked when only some are; clicking a name toggles it like its box.
 */
export default function PermissionTree({
  tree,
  checked,
  onChange,
  disabled,
  groupNotes,
}: {
  tree: PermGroup[];
  checked: ReadonlySet<string>;
  onChange: (next: Set<string>) => void;
  disabled?: boolean;
  /** A line beside a module's name, by module node key. */
  groupNotes?: Record<string, ReactNode>;
}) {
  const data: DataNode[] = useMemo(
    () =>
      tree.map((g) => ({
        key: g.key,
        title: groupNotes?.[g.key] ? (
          <span>
            {g.title}{' '}
            <Typography.Text type="secondary" className="tq-perm-note tq-small-text">
              {groupNotes[g.key]}
            </Typography.Text>
          </span>
        ) : (
          g.title
        ),
        children: g.children.map((c) => ({
          key: c.key,
          title: (
            <span>
              {c.title}{' '}
              <Typography.Text type="secondary" className="tq-small-text">
                {c.code}
              </Typography.Text>
            </span>
          ),
        })),
      })),
    [tree, groupNotes],
  );
  const keys = treeCheckedKeys(tree, checked);
  const total = allPermKeys(tree).size;
  const count = [...checked].filter((k) => allPermKeys(tree).has(k)).length;

  return (
    <div className="tq-perm-tree">
      <Space className="tq-below-s">
        <Button size="small" disabled={disabled} onClick={() => onChange(allPermKeys(tree))}>
          全选
        </Button>
        <Button size="small" disabled={disabled} onClick={() => onChange(new Set())}>
          清空
        </Button>
        <Typography.Text type="secondary">
          已选 {count} / {total} 项
        </Typography.Text>
      </Space>
      <div style={{ maxHeight: 420, overflow: 'auto' }}>
        <Tree
          checkable
          checkStrictly
          selectable={false}
          defaultExpandAll
          disabled={disabled}
          treeData={data}
          checkedKeys={keys}
          onCheck={(_, info) => onChange(toggleNode(tree, checked, String(info.node.key), info.checked))}
        />
      </div>
    </div>
  );
}

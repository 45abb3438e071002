import { App, Button, Card, Empty, Form, Input, InputNumber, Modal, Popconfirm, Space, Spin, Tree, Typography } from 'antd';
import type { DataNode } from 'antd/es/tree';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText } from '../../api/errors';
import { createCategory, deleteCategory, getCategoryTree, updateCategory, type CategoryNode } from '../../api/product';
import { rowsOf } from '../../components/usePagedList';
import { categoryCreateBody, categoryUpdateBody } from './productLogic';

type Editing = { mode: 'root' } | { mode: 'child'; parent: CategoryNode } | { mode: 'edit'; node: CategoryNode };

const TITLES = { root: '新增根分类', child: '新增子分类', edit: '编辑分类' };

export default function GoodsCategories() {
  const { message } = App.useApp();
  const [tree, setTree] = useState<CategoryNode[]>([]);
  const [loading, setLoading] = useState(false);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<{ category_name: string; sort_order: number }>();

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const res = await getCategoryTree();
      setTree(rowsOf(res.data));
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [message]);

  useEffect(() => {
    void load();
  }, [load]);

  const open = useCallback(
    (e: Editing) => {
      form.resetFields();
      form.setFieldsValue(
        e.mode === 'edit'
          ? { category_name: e.node.category_name, sort_order: Number(e.node.sort_order ?? 0) }
          : { category_name: '', sort_order: 0 },
      );
      setEditing(e);
    },
    [form],
  );

  const save = async () => {
    if (!editing) return;
    let v: { category_name: string; sort_order: number };
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      if (editing.mode === 'edit') {
        await updateCategory(editing.node.id, categoryUpdateBody(v.category_name, v.sort_order));
        message.success('更新成功');
      } else {
        const parent = editing.mode === 'child' ? editing.parent.id : null;
        await createCategory(categoryCreateBody(v.category_name, v.sort_order, parent));
        message.success('创建成功');
      }
      setEditing(null);
      void load();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const remove = useCallback(
    async (node: CategoryNode) => {
      try {
        await deleteCategory(node.id);
        message.success('删除成功');
        void load();
      } catch (err) {
        message.error(errorText(err, '删除失败'));
      }
    },
    [load, message],
  );

  const { data, keys } = useMemo(() => {
    const allKeys: string[] = [];
    const seen = new Set<string>();
    const toNode = (n: CategoryNode): DataNode | null => {
      if (seen.has(n.id)) return null;
      seen.add(n.id);
      allKeys.push(n.id);
      return {
        key: n.id,
        title: (
          <Space size="small">
            <span>{n.category_name}</span>
            <Button type="link" size="small" onClick={() => open({ mode: 'child', parent: n })}>
              子分类
            </Button>
            <Button type="link" size="small" onClick={() => open({ mode: 'edit', node: n })}>
              编辑
            </Button>
            <Popconfirm title={`确认删除分类「${n.category_name}」？`} onConfirm={() => remove(n)}>
              <Button type="link" size="small" danger>
                删除
              </Button>
            </Popconfirm>
          </Space>
        ),
        children: (n.children ?? []).map(toNode).filter((c): c is DataNode => c !== null),
      };
    };
    const nodes = tree.map(toNode).filter((c): c is DataNode => c !== null);
    return { data: nodes, keys: allKeys };
  }, [tree, open, remove]);

  return (
    <Card>
      <Space className="tq-page-head">
        <Typography.Title level={4}>
          分类管理
        </Typography.Title>
        <Button type="primary" onClick={() => open({ mode: 'root' })}>
          新增根分类
        </Button>
      </Space>
      <Spin spinning={loading}>
        {data.length === 0 ? (
          <Empty description="暂无分类，请添加" />
        ) : (
          <Tree showLine blockNode selectable={false} treeData={data} expandedKeys={keys} />
        )}
      </Spin>
      <Modal
        open={!!editing}
        title={editing ? TITLES[editing.mode] : ''}
        onCancel={() => setEditing(null)}
        onOk={save}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item label="分类名称" name="category_name" rules={[{ required: true, message: '请输入分类名称' }]}>
            <Input />
          </Form.Item>
          <Form.Item label="排序" name="sort_order">
            <InputNumber min={0} precision={0} style={{ width: '100%' }} />
          </Form.Item>
        </Form>
      </Modal>
    </Card>
  );
}

import { Form, Input, InputNumber } from 'antd';
import { useMemo } from 'react';
import type { Envelope } from '../api/envelope';
import { showStamp } from '../utils/time';
import ListFormPage, { type ListFormConfig } from './ListFormPage';

interface Row {
  id: string;
  sort_order: number;
  created_at?: string;
}

export interface NamedListConfig<T extends Row> {
  title: string;
  /** The name key of the rows and bodies (brand_name, unit_name, category_name). */
  nameKey: keyof T & string;
  nameLabel: string;
  /** Which kind of stored row it is, for showing its stamps in local time. */
  stampKind: 'brand' | 'unit' | 'partner_category';
  /** What is being kept, for the buttons and modal titles: 品牌, 单位, 分类. */
  noun: string;
  requiredMessage: string;
  list: () => Promise<Envelope<T[] | null>>;
  create: (body: Record<string, unknown>) => Promise<unknown>;
  update: (id: string, body: Record<string, unknown>) => Promise<unknown>;
  remove: (id: string) => Promise<unknown>;
}

interface NameForm {
  name: string;
  sort_order: number;
}

function listFormConfig<T extends Row>(config: NamedListConfig<T>): ListFormConfig<T, NameForm> {
  const { nameKey } = config;
  const nameOf = (row: T) => String(row[nameKey] ?? '');
  const body = (v: NameForm) => ({ [nameKey]: v.name, sort_order: Number(v.sort_order ?? 0) });
  return {
    title: config.title,
    addText: `新增${config.noun}`,
    tableSize: 'middle',
    columns: [
      { title: config.nameLabel, dataIndex: nameKey, sorter: (a, b) => nameOf(a).localeCompare(nameOf(b), 'zh-CN') },
      { title: '排序', dataIndex: 'sort_order', sorter: (a, b) => Number(a.sort_order) - Number(b.sort_order) },
      {
        title: '创建时间',
        dataIndex: 'created_at',
        sorter: (a, b) => String(a.created_at ?? '').localeCompare(String(b.created_at ?? '')),
        render: (v: unknown) => showStamp(config.stampKind, 'created_at', v),
      },
    ],
    actions: { confirm: (row) => `确认删除${config.noun}「${nameOf(row)}」？` },
    list: config.list,
    save: (editing, v) => (editing ? config.update(editing.id, body(v)) : config.create(body(v))),
    remove: config.remove,
    formValues: (row) => (row ? { name: nameOf(row), sort_order: Number(row.sort_order ?? 0) } : { name: '', sort_order: 0 }),
    dialogTitle: (editing) => `${editing ? '编辑' : '新增'}${config.noun}`,
    fields: () => (
      <>
        <Form.Item label={config.nameLabel} name="name" rules={[{ required: true, message: config.requiredMessage }]}>
          <Input />
        </Form.Item>
        <Form.Item label="排序" name="sort_order">
          <InputNumber min={0} precision={0} style={{ width: '100%' }} />
        </Form.Item>
      </>
    ),
  };
}

/** One unpaged table of short named rows with a sort order: brands, units, partner categories. */
export default function NamedListPage<T extends Row>({ config }: { config: NamedListConfig<T> }) {
  const page = useMemo(() => listFormConfig(config), [config]);
  return <ListFormPage config={page} />;
}

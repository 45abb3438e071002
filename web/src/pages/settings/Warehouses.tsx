import { Form, Input, Space, Switch, Tag } from 'antd';
import { createWarehouse, deleteWarehouse, listWarehouses, updateWarehouse, type Warehouse } from '../../api/warehouse';
import ListFormPage, { type ListFormConfig } from '../../components/ListFormPage';
import { ActiveTag, orDash } from '../../components/tags';
import { saveWarehouse, type WarehouseFormValues } from './masterLogic';

const config: ListFormConfig<Warehouse, WarehouseFormValues> = {
  title: '仓库管理',
  addText: '新增仓库',
  tableSize: 'middle',
  columns: [
    { title: '仓库编码', dataIndex: 'warehouse_code' },
    {
      title: '仓库名称',
      dataIndex: 'warehouse_name',
      sorter: (a, b) => a.warehouse_name.localeCompare(b.warehouse_name, 'zh-CN'),
    },
    { title: '地址', dataIndex: 'address', render: orDash },
    { title: '默认', dataIndex: 'is_default', render: (v) => (Number(v) === 1 ? <Tag color="blue">默认</Tag> : '-') },
    { title: '状态', dataIndex: 'is_active', render: (v) => <ActiveTag value={v} /> },
  ],
  actions: { confirm: (w) => `确认删除仓库「${w.warehouse_name}」？` },
  list: listWarehouses,
  save: (editing, v) => saveWarehouse(editing, v, { create: createWarehouse, update: updateWarehouse }),
  remove: deleteWarehouse,
  reloadOnSaveError: true,
  formValues: (row) =>
    row
      ? {
          warehouse_code: row.warehouse_code,
          warehouse_name: row.warehouse_name,
          address: row.address ?? '',
          is_default: Number(row.is_default) === 1,
          is_active: Number(row.is_active) === 1,
        }
      : { is_default: false, is_active: true },
  dialogTitle: (editing) => (editing ? '编辑仓库' : '新增仓库'),
  fields: (editing) => (
    <>
      <Form.Item label="仓库编码" name="warehouse_code">
        <Input disabled={!!editing} placeholder="留空自动生成" />
      </Form.Item>
      <Form.Item label="仓库名称" name="warehouse_name" rules={[{ required: true, message: '请输入' }]}>
        <Input />
      </Form.Item>
      <Form.Item label="地址" name="address">
        <Input />
      </Form.Item>
      <Space size="large">
        <Form.Item label="默认仓库" name="is_default" valuePropName="checked">
          <Switch />
        </Form.Item>
        <Form.Item label="启用" name="is_active" valuePropName="checked">
          <Switch />
        </Form.Item>
      </Space>
    </>
  ),
};

export default function Warehouses() {
  return <ListFormPage config={config} />;
}

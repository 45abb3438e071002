import { Form, Input, InputNumber, Switch, Typography } from 'antd';
import {
  createPaymentMethod,
  deletePaymentMethod,
  listPaymentMethods,
  updatePaymentMethod,
  type PaymentMethod,
} from '../../api/warehouse';
import ListFormPage, { type ListFormConfig } from '../../components/ListFormPage';
import { ActiveTag } from '../../components/tags';
import { savePaymentMethod, type PaymentFormValues } from './masterLogic';

const config: ListFormConfig<PaymentMethod, PaymentFormValues> = {
  title: '支付方式管理',
  addText: '新增',
  tableSize: 'middle',
  columns: [
    {
      title: '支付名称',
      dataIndex: 'method_name',
      sorter: (a, b) => a.method_name.localeCompare(b.method_name, 'zh-CN'),
      // The code is data that other systems match on; the name is what the shop calls it.
      render: (name: string, m) => (
        <span>
          {name}
          {m.method_code ? (
            <Typography.Text type="secondary" className="tq-side-note">
              {m.method_code}
            </Typography.Text>
          ) : null}
        </span>
      ),
    },
    { title: '排序', dataIndex: 'sort_order', sorter: (a, b) => Number(a.sort_order) - Number(b.sort_order) },
    { title: '状态', dataIndex: 'is_active', render: (v) => <ActiveTag value={v} /> },
  ],
  actions: { confirm: (m) => `确认删除「${m.method_name}」？` },
  list: listPaymentMethods,
  save: (editing, v) => savePaymentMethod(editing, v, { create: createPaymentMethod, update: updatePaymentMethod }),
  remove: deletePaymentMethod,
  reloadOnSaveError: true,
  formValues: (row) =>
    row
      ? {
          method_name: row.method_name,
          method_code: row.method_code,
          sort_order: Number(row.sort_order ?? 0),
          is_active: Number(row.is_active) === 1,
        }
      : { sort_order: 0, is_active: true },
  dialogTitle: (editing) => (editing ? '编辑支付方式' : '新增支付方式'),
  fields: (editing) => (
    <>
      <Form.Item label="支付名称" name="method_name" rules={[{ required: true, message: '请输入' }]}>
        <Input />
      </Form.Item>
      <Form.Item label="编码" name="method_code" rules={editing ? [] : [{ required: true, message: '请输入' }]}>
        <Input disabled={!!editing} placeholder="如: cash, wechat, alipay" />
      </Form.Item>
      <Form.Item label="排序" name="sort_order">
        <InputNumber precision={0} style={{ width: '100%' }} />
      </Form.Item>
      <Form.Item label="启用" name="is_active" valuePropName="checked">
        <Switch />
      </Form.Item>
    </>
  ),
};

export default function PaymentMethods() {
  return <ListFormPage config={config} />;
}

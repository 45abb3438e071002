import { App, AutoComplete, DatePicker, Form, Input, InputNumber, Modal } from 'antd';
import dayjs, { type Dayjs } from 'dayjs';
import { useEffect, useState } from 'react';
import { createExpense } from '../../api/finance';
import { errorText } from '../../api/errors';
import { roundCents } from '../document/docLogic';
import { EXPENSE_CATEGORIES, PAYMENT_METHODS } from './financeLogic';

interface Values {
  category: string;
  amount: number;
  payment_method: string;
  expense_date?: Dayjs | null;
  remark?: string;
}

const options = (list: string[]) => list.map((v) => ({ value: v }));

/** The expense form: each saved expense also books an expense entry in the cash flow. */
export default function ExpenseModal({ open, onClose, onSaved }: { open: boolean; onClose: () => void; onSaved: () => void }) {
  const { message } = App.useApp();
  const [form] = Form.useForm<Values>();
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!open) return;
    form.resetFields();
    form.setFieldsValue({ payment_method: '现金', expense_date: dayjs() });
  }, [open, form]);

  const save = async () => {
    let v: Values;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      await createExpense({
        category: v.category.trim(),
        amount: roundCents(v.amount),
        payment_method: v.payment_method.trim(),
        expense_date: v.expense_date ? v.expense_date.format('YYYY-MM-DD') : '',
        remark: v.remark?.trim() ?? '',
      });
      message.success('费用已登记');
      onSaved();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      open={open}
      title="登记费用"
      onCancel={onClose}
      onOk={save}
      confirmLoading={saving}
      forceRender
    >
      <Form form={form} layout="vertical">
        <Form.Item label="费用类别" name="category" rules={[{ required: true, whitespace: true, message: '请输入费用类别' }]}>
          <AutoComplete options={options(EXPENSE_CATEGORIES)} placeholder="如房租、水电费、工资" filterOption />
        </Form.Item>
        <Form.Item
          label="金额"
          name="amount"
          rules={[
            { required: true, message: '请输入金额' },
            {
              validator: (_, v) => (v === undefined || v === null || roundCents(Number(v)) > 0 ? Promise.resolve() : Promise.reject(new Error('金额必须大于0'))),
            },
          ]}
        >
          <InputNumber min={0} precision={2} style={{ width: '100%' }} placeholder="0.00" prefix="¥" />
        </Form.Item>
        <Form.Item label="支付方式" name="payment_method" rules={[{ required: true, whitespace: true, message: '请输入支付方式' }]}>
          <AutoComplete options={options(PAYMENT_METHODS)} filterOption />
        </Form.Item>
        <Form.Item label="费用日期" name="expense_date">
          <DatePicker style={{ width: '100%' }} placeholder="默认今天" />
        </Form.Item>
        <Form.Item label="备注" name="remark">
          <Input.TextArea maxLength={200} showCount />
        </Form.Item>
      </Form>
    </Modal>
  );
}

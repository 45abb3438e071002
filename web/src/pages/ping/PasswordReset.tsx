import { useState } from 'react';
import { App, Button, Form, Input, Modal, Popconfirm } from 'antd';
import { errorText } from '../../api/errors';
import { passwordRules } from './platformLogic';

/** An account the console can reset or switch on and off. */
interface Account {
  id: string;
  username: string;
  status: number | string;
}

/**
 * Setting a new password on someone else's account (a platform administrator, a tenant's user):
 * `start(row)` opens the dialog, `dialog` is to be rendered once on the page.
 */
export function usePasswordReset<T extends Account>(reset: (row: T, password: string) => Promise<unknown>) {
  const { message } = App.useApp();
  const [resetting, setResetting] = useState<T | null>(null);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<{ new_password: string }>();

  const start = (row: T) => {
    form.resetFields();
    setResetting(row);
  };

  const save = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v || !resetting) return;
    setSaving(true);
    try {
      await reset(resetting, v.new_password);
      message.success('密码已重置');
      setResetting(null);
    } catch (err) {
      message.error(errorText(err, '重置失败'));
    } finally {
      setSaving(false);
    }
  };

  const dialog = (
    <Modal
      title={resetting ? `重置密码：${resetting.username}` : '重置密码'}
      open={!!resetting}
      onOk={save}
      onCancel={() => setResetting(null)}
      confirmLoading={saving}
    >
      <Form form={form} layout="vertical">
        <Form.Item name="new_password" label="新密码" rules={passwordRules}>
          <Input.Password autoComplete="new-password" />
        </Form.Item>
      </Form>
    </Modal>
  );

  return { start, dialog };
}

/**
 * The row buttons 重置密码 and 停用/启用 (asked first, `noun` naming the account's kind), as a fragment
 * so each button is an item of the row's Space.
 */
export function accountActions<T extends Account>(
  row: T,
  { noun, onReset, onToggle, canToggle = true }: { noun: string; onReset: (row: T) => void; onToggle: (row: T) => void; canToggle?: boolean },
) {
  const active = Number(row.status) === 1;
  return (
    <>
      <Button type="link" size="small" onClick={() => onReset(row)}>
        重置密码
      </Button>
      {canToggle && (
        <Popconfirm title={active ? `停用该${noun}？` : `启用该${noun}？`} onConfirm={() => onToggle(row)}>
          <Button type="link" size="small" danger={active}>
            {active ? '停用' : '启用'}
          </Button>
        </Popconfirm>
      )}
    </>
  );
}

import { useState } from 'react';
import { App, Button, Form, Input } from 'antd';
import { errorText } from '../../api/errors';
import { changeMyPassword } from '../../api/platform';
import { passwordRules } from './platformLogic';
import { repeatsField } from '../../components/formRules';

interface Values {
  old_password: string;
  new_password: string;
  confirm: string;
}

/**
 * The signed-in administrator's password change: the old password, the new one twice. Used on the
 * settings page and in the console header's dialog.
 */
export function PlatformPasswordForm({ submitText = '确定', onDone }: { submitText?: string; onDone?: () => void }) {
  const { message } = App.useApp();
  const [form] = Form.useForm<Values>();
  const [saving, setSaving] = useState(false);

  const save = async (v: Values) => {
    setSaving(true);
    try {
      await changeMyPassword(v.old_password, v.new_password);
      message.success('密码已修改');
      form.resetFields();
      onDone?.();
    } catch (err) {
      message.error(errorText(err, '修改失败'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Form form={form} layout="vertical" onFinish={(v) => void save(v)} className="tq-ping-password">
      <Form.Item name="old_password" label="原密码" rules={[{ required: true, message: '请输入原密码' }]}>
        <Input.Password autoComplete="current-password" />
      </Form.Item>
      <Form.Item name="new_password" label="新密码" rules={passwordRules}>
        <Input.Password autoComplete="new-password" />
      </Form.Item>
      <Form.Item
        name="confirm"
        label="确认新密码"
        dependencies={['new_password']}
        rules={[
          { required: true, message: '请再次输入新密码' },
          repeatsField('new_password', '两次输入的新密码不一致'),
        ]}
      >
        <Input.Password autoComplete="new-password" />
      </Form.Item>
      <Button type="primary" htmlType="submit" loading={saving}>
        {submitText}
      </Button>
    </Form>
  );
}

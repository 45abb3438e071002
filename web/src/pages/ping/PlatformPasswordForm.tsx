import { useState } from 'react';
import { App, Button, Form } from 'antd';
import { errorText } from '../../api/errors';
import { changeMyPassword } from '../../api/platform';
import { passwordRules } from './platformLogic';
import { PasswordChangeFields, type PasswordChangeValues as Values } from '../../components/PasswordFields';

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
      <PasswordChangeFields newRules={passwordRules} />
      <Button type="primary" htmlType="submit" loading={saving}>
        {submitText}
      </Button>
    </Form>
  );
}

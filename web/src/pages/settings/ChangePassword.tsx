import { Alert, App, Button, Card, Form, Typography } from 'antd';
import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { errorText } from '../../api/errors';
import { changePassword } from '../../api/user';
import { useAuthStore } from '../../stores/auth';
import { charCount } from './identityLogic';
import { PasswordChangeFields, type PasswordChangeValues as Values } from '../../components/PasswordFields';

/** A user's new password: six characters at least, counted as characters rather than UTF-16 units. */
const NEW_PASSWORD_RULES = [
  { required: true, message: '请输入新密码' },
  {
    validator: (_: unknown, v: string) =>
      !v || charCount(v) >= 6 ? Promise.resolve() : Promise.reject(new Error('新密码至少6位')),
  },
];

export default function ChangePassword() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const [form] = Form.useForm<Values>();
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState('');

  const submit = async (v: Values) => {
    setSaving(true);
    setFailure('');
    try {
      const res = await changePassword(v.old_password, v.new_password);
      // The change ends every session of the user, this one included: sign in again.
      message.success(`${res.message || '密码修改成功'}，请使用新密码重新登录`);
      useAuthStore.getState().logout();
      navigate('/login', { replace: true });
    } catch (err) {
      // What was typed stays, so only the wrong part needs retyping.
      setFailure(errorText(err, '密码修改失败'));
      setSaving(false);
    }
  };

  return (
    <Card>
      <Typography.Title level={4} className="tq-above-0">
        修改密码
      </Typography.Title>
      <div style={{ maxWidth: 420 }}>
        {failure ? (
          <Alert type="error" showIcon className="tq-below-l" message={failure} closable onClose={() => setFailure('')} />
        ) : null}
        <Form form={form} layout="vertical" onFinish={submit} autoComplete="off">
          <PasswordChangeFields newRules={NEW_PASSWORD_RULES} />
          <Typography.Paragraph type="secondary">修改成功后，本账号在所有设备上的登录都将失效，需要用新密码重新登录。</Typography.Paragraph>
          <Button type="primary" htmlType="submit" loading={saving}>
            确认修改
          </Button>
        </Form>
      </div>
    </Card>
  );
}

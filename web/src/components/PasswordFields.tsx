import { Form, Input, type FormRule } from 'antd';
import { repeatsField } from './formRules';

/** What a password change form sends: the old password and the new one, which the user typed twice. */
export interface PasswordChangeValues {
  old_password: string;
  new_password: string;
  confirm: string;
}

/**
 * The three boxes of a password change (old, new, new again), for a form whose own submit sends
 * them; `newRules` are the rules of the new password of that account kind.
 */
export function PasswordChangeFields({ newRules }: { newRules: FormRule[] }) {
  return (
    <>
      <Form.Item name="old_password" label="原密码" rules={[{ required: true, message: '请输入原密码' }]}>
        <Input.Password autoComplete="current-password" />
      </Form.Item>
      <Form.Item name="new_password" label="新密码" rules={newRules}>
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
    </>
  );
}

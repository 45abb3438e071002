import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { App, Button, Card, Form, Input, Typography } from 'antd';
import { LockOutlined, UserOutlined } from '@ant-design/icons';
import { errorText } from '../../api/errors';
import { usePlatformAuthStore } from '../../stores/platformAuth';

interface LoginForm {
  username: string;
  password: string;
}

/** Sign-in of the platform administrators. */
export default function PlatformLogin() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const login = usePlatformAuthStore((s) => s.login);
  const [loading, setLoading] = useState(false);

  const submit = async (v: LoginForm) => {
    setLoading(true);
    try {
      await login(v.username.trim(), v.password);
      navigate('/ping/dashboard', { replace: true });
    } catch (err) {
      message.error(errorText(err, '登录失败'));
    } finally {
      setLoading(false);
    }
  };

  return (
    <div style={{ minHeight: '100vh', display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'var(--tq-content-bg)' }}>
      <Card style={{ width: 360 }}>
        <Typography.Title level={4} style={{ textAlign: 'center' }}>
          墨维平台管理
        </Typography.Title>
        <Form<LoginForm> layout="vertical" onFinish={submit} autoComplete="off">
          <Form.Item name="username" label="用户名" rules={[{ required: true, message: '请输入用户名' }]}>
            <Input prefix={<UserOutlined />} placeholder="用户名" />
          </Form.Item>
          <Form.Item name="password" label="密码" rules={[{ required: true, message: '请输入密码' }]}>
            <Input.Password prefix={<LockOutlined />} placeholder="密码" />
          </Form.Item>
          <Button type="primary" htmlType="submit" block loading={loading}>
            登录
          </Button>
        </Form>
      </Card>
    </div>
  );
}

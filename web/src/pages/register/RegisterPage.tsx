import { useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { App, Button, Card, Form, Input, Result } from 'antd';
import { CloudServerOutlined } from '@ant-design/icons';
import { setServerURL } from '../../api/client';
import { ApiError, errorText } from '../../api/errors';
import type { RegisterBody } from '../../api/user';
import { isDesktop } from '../../desktop/runtime';
import { machineId } from '../../desktop/hash';
import { useAuthStore } from '../../stores/auth';
import { normalizeServerURL } from '../../utils/serverUrl';
import { readLoginMode, saveConnection, storedServerURL } from '../login/loginPrefs';

interface RegisterForm extends RegisterBody {
  server?: string;
  confirm: string;
}

const MOBILE = /^1\d{10}$/;

/** Self-registration of a new account book on a cloud server. */
export default function RegisterPage() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const register = useAuthStore((s) => s.register);
  const setTokens = useAuthStore((s) => s.setTokens);
  const fetchProfile = useAuthStore((s) => s.fetchProfile);
  const [loading, setLoading] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [initial] = useState(() => ({ server: storedServerURL() }));

  const submit = async (values: RegisterForm) => {
    const server = normalizeServerURL(values.server ?? '');
    setServerURL(server);
    const body: RegisterBody = {
      tenant_name: values.tenant_name.trim(),
      username: values.username.trim(),
      password: values.password,
      real_name: values.real_name?.trim() || undefined,
      phone: values.phone.trim(),
      email: values.email.trim(),
    };
    if (isDesktop()) {
      const id = machineId();
      if (id) body.machine_id = id;
    }
    setLoading(true);
    try {
      const data = (await register(body)) as { access_token?: string; refresh_token?: string } | undefined;
      if (server) saveConnection('network', server);
      if (data?.access_token && data.refresh_token) {
        setTokens(data.access_token, data.refresh_token);
        await fetchProfile();
        navigate('/dashboard', { replace: true });
        return;
      }
      setNotice('注册成功，请登录');
    } catch (err) {
      // A new account book waits for review: the server answers that with a
      // refusal code whose message tells the user the registration went through.
      if (err instanceof ApiError && err.code === 10003 && err.message.startsWith('注册成功')) {
        if (server) saveConnection('network', server);
        setNotice(err.message);
      } else {
        setServerURL(readLoginMode() === 'network' ? storedServerURL() : '');
        message.error(errorText(err, '注册失败'));
      }
    } finally {
      setLoading(false);
    }
  };

  if (notice) {
    return (
      <div className="tq-auth-page">
        <Card className="tq-auth-card tq-wide">
          <Result
            status="success"
            title="注册已提交"
            subTitle={notice}
            extra={
              <Button type="primary" onClick={() => navigate('/login', { replace: true })}>
                返回登录
              </Button>
            }
          />
        </Card>
      </div>
    );
  }

  return (
    <div className="tq-auth-page">
      <Card className="tq-auth-card tq-wide">
        <div className="tq-auth-brand">
          <img src="/logo.png" alt="" />
          <div>
            <h1>注册新账套</h1>
            <p>提交后由平台审核，审核通过即可登录</p>
          </div>
        </div>
        <Form<RegisterForm> layout="vertical" initialValues={initial} onFinish={submit} requiredMark="optional">
          <Form.Item
            name="server"
            label="服务器地址"
            rules={[{ required: true, whitespace: true, message: '请输入服务器地址' }]}
          >
            <Input prefix={<CloudServerOutlined />} placeholder="例如 https://shop.example.com" />
          </Form.Item>
          <Form.Item
            name="tenant_name"
            label="账套名称"
            rules={[{ required: true, whitespace: true, message: '请输入账套名称' }]}
          >
            <Input placeholder="店铺或公司名称" maxLength={100} />
          </Form.Item>
          <Form.Item name="username" label="用户名" rules={[{ required: true, whitespace: true, message: '请输入用户名' }]}>
            <Input placeholder="登录用户名" autoComplete="username" maxLength={50} />
          </Form.Item>
          <Form.Item
            name="password"
            label="密码"
            rules={[
              { required: true, message: '请输入密码' },
              { min: 6, message: '密码至少6位' },
            ]}
          >
            <Input.Password autoComplete="new-password" />
          </Form.Item>
          <Form.Item
            name="confirm"
            label="确认密码"
            dependencies={['password']}
            rules={[
              { required: true, message: '请再次输入密码' },
              ({ getFieldValue }) => ({
                validator: (_, v) =>
                  !v || v === getFieldValue('password') ? Promise.resolve() : Promise.reject(new Error('两次输入的密码不一致')),
              }),
            ]}
          >
            <Input.Password autoComplete="new-password" />
          </Form.Item>
          <Form.Item name="real_name" label="姓名">
            <Input placeholder="联系人姓名" maxLength={50} />
          </Form.Item>
          <Form.Item
            name="phone"
            label="手机号"
            rules={[
              { required: true, message: '请输入手机号' },
              { pattern: MOBILE, message: '请输入11位手机号' },
            ]}
            extra="可用手机号直接登录"
          >
            <Input placeholder="11 位手机号" maxLength={11} />
          </Form.Item>
          <Form.Item
            name="email"
            label="邮箱"
            rules={[
              { required: true, message: '请输入邮箱' },
              { type: 'email', message: '邮箱格式不正确' },
            ]}
          >
            <Input placeholder="用于接收账单与通知" />
          </Form.Item>
          <Form.Item className="tq-below-m">
            <Button type="primary" htmlType="submit" block size="large" loading={loading}>
              注册
            </Button>
          </Form.Item>
        </Form>
        <div className="tq-auth-footer">
          <span />
          <Link to="/login">已有账号？返回登录</Link>
        </div>
      </Card>
    </div>
  );
}

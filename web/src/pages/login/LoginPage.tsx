import { useEffect, useRef, useState } from 'react';
import { Link, useLocation, useNavigate, type Location } from 'react-router-dom';
import { App, Button, Card, Checkbox, Form, Input, List, Modal, Segmented, Typography } from 'antd';
import { CloudServerOutlined, DesktopOutlined, LockOutlined, NumberOutlined, UserOutlined } from '@ant-design/icons';
import { setServerURL } from '../../api/client';
import { pageServerMode } from '../../api/platform';
import { errorText } from '../../api/errors';
import type { TenantOption } from '../../api/user';
import { useAuthStore } from '../../stores/auth';
import { normalizeServerURL } from '../../utils/serverUrl';
import {
  readLoginMode,
  readRemembered,
  saveConnection,
  storedLoginMode,
  storedServerURL,
  writeRemembered,
  type LoginMode,
} from './loginPrefs';

interface LoginForm {
  server?: string;
  tenant_code?: string;
  username: string;
  password: string;
  remember: boolean;
}

interface PendingChoice {
  values: LoginForm;
  server: string;
  tenants: TenantOption[];
}

function returnPath(state: unknown): string {
  const from = (state as { from?: Location } | null)?.from;
  if (!from?.pathname || from.pathname === '/login' || from.pathname === '/register') return '/dashboard';
  return `${from.pathname}${from.search ?? ''}${from.hash ?? ''}`;
}

/** Tenant sign-in: standalone (this machine's server) or network (a chosen cloud server). */
export default function LoginPage() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const location = useLocation();
  const login = useAuthStore((s) => s.login);
  const [form] = Form.useForm<LoginForm>();
  const [mode, setMode] = useState<LoginMode>(readLoginMode);
  const [loading, setLoading] = useState(false);
  const [choice, setChoice] = useState<PendingChoice | null>(null);
  const [choosing, setChoosing] = useState<string | null>(null);
  const modeChosen = useRef(false);

  // A browser that kept no mode takes the one of the server that served this page: on a cloud server
  // that is the network sign-in, against this server unless an address was kept.
  useEffect(() => {
    if (storedLoginMode()) return;
    let live = true;
    pageServerMode()
      .then((serverMode) => {
        if (!live || modeChosen.current || serverMode !== 'saas') return;
        setMode('network');
        if (!form.getFieldValue('server')) form.setFieldValue('server', window.location.origin);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [form]);

  const [initial] = useState<Partial<LoginForm>>(() => {
    const remembered = readRemembered();
    return {
      server: storedServerURL(),
      tenant_code: remembered?.tenant_code ?? '',
      username: remembered?.username ?? '',
      password: '',
      remember: !!remembered,
    };
  });

  const finish = (values: LoginForm, server: string) => {
    if (!useAuthStore.getState().accessToken) {
      message.error('获取用户信息失败，请重新登录');
      return;
    }
    saveConnection(mode, server);
    writeRemembered(
      values.remember ? { tenant_code: mode === 'network' ? (values.tenant_code ?? '').trim() : '', username: values.username.trim() } : null,
    );
    message.success('登录成功');
    navigate(returnPath(location.state), { replace: true });
  };

  // A failed attempt must not leave the client pointed at an address that was never accepted.
  const restoreServer = () => setServerURL(mode === 'network' ? storedServerURL() : '');

  const submit = async (values: LoginForm) => {
    let server = '';
    if (mode === 'network') {
      server = normalizeServerURL(values.server ?? '');
      if (!server) {
        message.error('请输入服务器地址');
        return;
      }
    }
    setServerURL(server);
    setLoading(true);
    try {
      const result = await login(
        values.username.trim(),
        values.password,
        mode === 'network' ? (values.tenant_code ?? '').trim() || undefined : undefined,
      );
      if (result.need_select_tenant) {
        setChoice({ values, server, tenants: result.tenants ?? [] });
        return;
      }
      finish(values, server);
    } catch (err) {
      restoreServer();
      message.error(errorText(err, '登录失败'));
    } finally {
      setLoading(false);
    }
  };

  const chooseTenant = async (tenant: TenantOption) => {
    if (!choice) return;
    setChoosing(tenant.tenant_id);
    try {
      const result = await login(choice.values.username.trim(), choice.values.password, undefined, tenant.tenant_id);
      if (result.need_select_tenant) {
        message.error('登录失败，请重试');
        return;
      }
      setChoice(null);
      finish(choice.values, choice.server);
    } catch (err) {
      message.error(errorText(err, '登录失败'));
    } finally {
      setChoosing(null);
    }
  };

  const cancelChoice = () => {
    setChoice(null);
    restoreServer();
  };

  return (
    <div className="tq-auth-page">
      <Card className="tq-auth-card">
        <div className="tq-auth-brand">
          <img src="/logo.png" alt="" />
          <div>
            <h1>墨维进销存</h1>
            <p>进销存 · 收银 · 会员 · 财务一体化管理</p>
          </div>
        </div>

        <Segmented<LoginMode>
          block
          value={mode}
          onChange={(v) => {
            modeChosen.current = true;
            setMode(v);
          }}
          style={{ marginBottom: 20 }}
          options={[
            { label: '单机登录', value: 'standalone', icon: <DesktopOutlined /> },
            { label: '网络登录', value: 'network', icon: <CloudServerOutlined /> },
          ]}
        />

        <Form<LoginForm> form={form} layout="vertical" initialValues={initial} onFinish={submit} requiredMark={false}>
          {mode === 'network' && (
            <>
              <Form.Item
                name="server"
                label="服务器地址"
                rules={[{ required: true, whitespace: true, message: '请输入服务器地址' }]}
                extra="例如 https://shop.example.com；局域网地址如 192.168.1.10:8080 使用 http"
              >
                <Input prefix={<CloudServerOutlined />} placeholder="服务器地址" autoComplete="url" />
              </Form.Item>
              <Form.Item name="tenant_code" label="账套号" extra="使用手机号登录时可不填">
                <Input prefix={<NumberOutlined />} placeholder="6 位账套号（选填）" maxLength={16} />
              </Form.Item>
            </>
          )}
          <Form.Item
            name="username"
            label="用户名"
            rules={[{ required: true, whitespace: true, message: '请输入用户名或手机号' }]}
          >
            <Input prefix={<UserOutlined />} placeholder="用户名 / 手机号" autoComplete="username" />
          </Form.Item>
          <Form.Item name="password" label="密码" rules={[{ required: true, message: '请输入密码' }]}>
            <Input.Password prefix={<LockOutlined />} placeholder="密码" autoComplete="current-password" />
          </Form.Item>
          <Form.Item name="remember" valuePropName="checked" className="tq-below-m">
            <Checkbox>记住账号</Checkbox>
          </Form.Item>
          <Form.Item className="tq-below-m">
            <Button type="primary" htmlType="submit" block size="large" loading={loading}>
              登录
            </Button>
          </Form.Item>
        </Form>

        <div className="tq-auth-footer">
          <Typography.Text type="secondary">
            {mode === 'standalone' ? '单机模式使用本机数据' : '网络模式连接云端服务器'}
          </Typography.Text>
          {mode === 'network' && <Link to="/register">注册新账套</Link>}
        </div>
      </Card>

      <Modal
        open={!!choice}
        title="选择账套"
        footer={null}
        onCancel={cancelChoice}
        maskClosable={!choosing}
        className="tq-tenant-choice"
      >
        <Typography.Paragraph type="secondary">该手机号关联了多个账套，请选择要登录的账套：</Typography.Paragraph>
        <List
          bordered
          dataSource={choice?.tenants ?? []}
          renderItem={(t) => (
            <List.Item
              actions={[
                <Button
                  key="go"
                  type="primary"
                  size="small"
                  loading={choosing === t.tenant_id}
                  disabled={!!choosing && choosing !== t.tenant_id}
                  onClick={() => chooseTenant(t)}
                >
                  进入
                </Button>,
              ]}
            >
              {t.tenant_name}
            </List.Item>
          )}
        />
      </Modal>
    </div>
  );
}

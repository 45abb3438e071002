import { useRef, useState } from 'react';
import { Alert, App, Button, Form, Input, Space, Steps, Typography } from 'antd';
import { CLOUD_HOST } from '../../config';
import { machineId } from '../../desktop/hash';
import { useAuthStore } from '../../stores/auth';
import {
  CloudClient,
  failureText,
  normalizeCloudURL,
  progressPercent,
  registerFailureText,
  runOneClick,
  type LoginForm,
  type MigrationResult,
  type Progress,
  type RegisterForm,
} from './migration';
import { ResultView } from './MigrationResult';
import { exportLocal } from './migrationExport';

const DEFAULT_SERVER = CLOUD_HOST ? `https://${CLOUD_HOST}` : '';
const MSG_KEY = 'tq-migrate';

/** The one-click upgrade: sign in to (or register on) the cloud server and move everything there. */
export default function OneClick() {
  const { message } = App.useApp();
  const user = useAuthStore((s) => s.user);
  const [step, setStep] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [mode, setMode] = useState<'register' | 'login'>('register');
  const [progress, setProgress] = useState<Progress | null>(null);
  const [result, setResult] = useState<MigrationResult | null>(null);
  const cloud = useRef<CloudClient | null>(null);

  const connect = async (values: Record<string, string>) => {
    setBusy(true);
    setError('');
    const c = new CloudClient(normalizeCloudURL(values.server_url ?? ''));
    try {
      if (mode === 'register') {
        await c.register(values as unknown as RegisterForm, machineId());
        message.success('云端账套注册成功');
      } else {
        await c.login(values as unknown as LoginForm);
        message.success('云端登录成功');
      }
      cloud.current = c;
      setStep(1);
    } catch (err) {
      setError(mode === 'register' ? registerFailureText(err) : failureText(err, '登录失败'));
    } finally {
      setBusy(false);
    }
  };

  const migrate = async () => {
    if (!cloud.current) return;
    setBusy(true);
    setError('');
    setProgress(null);
    try {
      const r = await runOneClick({
        exportDoc: exportLocal,
        cloud: cloud.current,
        onStatus: (text) => message.loading({ content: text, key: MSG_KEY, duration: 0 }),
        onProgress: setProgress,
      });
      setResult(r);
      setStep(2);
      message.success({ content: '数据迁移成功！', key: MSG_KEY });
    } catch (err) {
      message.destroy(MSG_KEY);
      setError(failureText(err, '迁移失败'));
    } finally {
      setBusy(false);
    }
  };

  const serverField = (help: boolean) => (
    <Form.Item
      name="server_url"
      label="云端服务器地址"
      rules={[{ required: true, message: '请输入服务器地址' }]}
      help={help ? '默认连接墨维官方云端,也可填写自建私有云地址（如 http://192.168.1.100:8080）' : undefined}
    >
      <Input placeholder="https://" />
    </Form.Item>
  );

  return (
    <>
      <Steps
        current={step}
        items={[
          { title: '连接云端', description: '注册或登录' },
          { title: '一键迁移', description: '导出并上传' },
          { title: '完成', description: '迁移完成' },
        ]}
        className="tq-below-xl"
      />
      {error && <Alert type="error" showIcon closable message={error} onClose={() => setError('')} className="tq-below-l" />}
      {step === 0 && (
        <div style={{ maxWidth: 520 }}>
          <Space className="tq-below-l">
            <Button type={mode === 'register' ? 'primary' : 'default'} onClick={() => setMode('register')}>
              注册新账套
            </Button>
            <Button type={mode === 'login' ? 'primary' : 'default'} onClick={() => setMode('login')}>
              已有账套登录
            </Button>
          </Space>
          {mode === 'register' ? (
            <Form
              key="register"
              layout="vertical"
              onFinish={connect}
              initialValues={{ server_url: DEFAULT_SERVER, username: user?.username ?? '' }}
            >
              {serverField(true)}
              <Form.Item name="tenant_name" label="店铺名称" rules={[{ required: true, message: '请输入店铺名称' }]}>
                <Input placeholder="我的店铺" />
              </Form.Item>
              <Form.Item
                name="username"
                label="登录账号"
                rules={[
                  { required: true, message: '请输入登录账号' },
                  { min: 3, message: '至少3个字符' },
                  { pattern: /^[A-Za-z0-9_]+$/, message: '仅英文/数字/下划线' },
                ]}
              >
                <Input />
              </Form.Item>
              <Form.Item
                name="password"
                label="密码"
                rules={[
                  { required: true, message: '请输入密码' },
                  { min: 6, message: '至少6位' },
                ]}
              >
                <Input.Password />
              </Form.Item>
              <Form.Item name="real_name" label="真实姓名">
                <Input placeholder="选填" />
              </Form.Item>
              <Form.Item
                name="phone"
                label="手机号"
                rules={[
                  { required: true, message: '请输入手机号' },
                  { pattern: /^1[3-9]\d{9}$/, message: '格式不正确' },
                ]}
              >
                <Input maxLength={11} />
              </Form.Item>
              <Form.Item
                name="email"
                label="邮箱"
                rules={[
                  { required: true, message: '请输入邮箱' },
                  { type: 'email', message: '格式不正确' },
                ]}
              >
                <Input />
              </Form.Item>
              <Button type="primary" htmlType="submit" loading={busy}>
                注册并连接
              </Button>
            </Form>
          ) : (
            <Form key="login" layout="vertical" onFinish={connect} initialValues={{ server_url: DEFAULT_SERVER }}>
              {serverField(false)}
              <Form.Item name="tenant_code" label="账套编号" help="多账套时需要填写，单账套可留空">
                <Input placeholder="选填" />
              </Form.Item>
              <Form.Item name="username" label="登录账号" rules={[{ required: true, message: '请输入登录账号' }]}>
                <Input placeholder="用户名" />
              </Form.Item>
              <Form.Item name="password" label="密码" rules={[{ required: true, message: '请输入密码' }]}>
                <Input.Password placeholder="密码" />
              </Form.Item>
              <Button type="primary" htmlType="submit" loading={busy}>
                登录并连接
              </Button>
            </Form>
          )}
        </div>
      )}
      {step === 1 && (
        <div style={{ maxWidth: 640 }}>
          <Alert type="success" showIcon message={`已连接到 ${cloud.current?.base ?? ''}`} className="tq-below-l" />
          {busy ? (
            <div className="tq-migrate-progress">
              <div className="tq-below-s">
                正在迁移 [{progress?.current ?? 0}/{progress?.total ?? 0}]: {progress?.name ?? '正在准备...'}
              </div>
              <div style={{ height: 10, background: 'var(--tq-track)', borderRadius: 5, overflow: 'hidden' }}>
                <div
                  className="tq-migrate-bar"
                  style={{
                    height: '100%',
                    width: `${progressPercent(progress?.current ?? 0, progress?.total ?? 0)}%`,
                    background: 'linear-gradient(90deg, #ffa940, #fa541c)',
                    transition: 'width .3s',
                  }}
                />
              </div>
              <Typography.Paragraph type="secondary" className="tq-above-s">
                迁移进行中，请勿关闭页面。
              </Typography.Paragraph>
            </div>
          ) : (
            <>
              <Alert
                type="info"
                showIcon
                message="点击下方按钮，系统将自动导出本地全部业务数据并上传到云端账套。此操作不可撤销。"
                className="tq-below-l"
              />
              <Button type="primary" size="large" onClick={migrate}>
                开始一键迁移
              </Button>
            </>
          )}
        </div>
      )}
      {step === 2 && result && <ResultView result={result} />}
    </>
  );
}

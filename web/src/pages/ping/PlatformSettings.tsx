import { useCallback, useEffect, useState } from 'react';
import { Alert, App, Button, Card, Col, Descriptions, Form, Popconfirm, Row, Select, Space, Tag, Typography } from 'antd';
import { errorText } from '../../api/errors';
import {
  getAppInfo,
  getMe,
  getTenant,
  getTrialInfo,
  listTenants,
  resetTrial,
  setTrialTenant,
  type TrialInfo,
} from '../../api/platform';
import type { PageData } from '../../api/product';
import { ActiveTag, orDash } from '../../components/tags';
import { showStamp } from '../../utils/time';
import { PlatformPasswordForm } from './PlatformPasswordForm';
import type { PlatformAdminRow, Tenant } from './platformLogic';

/** The signed-in administrator's own account and the password change. */
function MyAccount() {
  const { message } = App.useApp();
  const [me, setMe] = useState<PlatformAdminRow | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    getMe()
      .then((r) => live && setMe((r.data as unknown as PlatformAdminRow) ?? null))
      .catch((err) => live && message.error(errorText(err, '读取账号失败')))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [message]);

  return (
    <Card title="我的账号" loading={loading} className="tq-ping-account">
      <Descriptions size="small" column={1} bordered className="tq-below-l">
        <Descriptions.Item label="用户名">{orDash(me?.username)}</Descriptions.Item>
        <Descriptions.Item label="姓名">{orDash(me?.real_name)}</Descriptions.Item>
        <Descriptions.Item label="手机号">{orDash(me?.mobile)}</Descriptions.Item>
        <Descriptions.Item label="邮箱">{orDash(me?.email)}</Descriptions.Item>
        <Descriptions.Item label="状态">{me ? <ActiveTag value={me.status} /> : '-'}</Descriptions.Item>
        <Descriptions.Item label="最近登录">{showStamp('platform_admin', 'last_login_at', me?.last_login_at)}</Descriptions.Item>
        <Descriptions.Item label="创建时间">{showStamp('platform_admin', 'created_at', me?.created_at)}</Descriptions.Item>
      </Descriptions>
      <Typography.Title level={5}>修改密码</Typography.Title>
      <PlatformPasswordForm submitText="修改密码" />
    </Card>
  );
}

type TenantOption = { value: string; label: string };

const tenantOption = (t: Pick<Tenant, 'id' | 'tenant_name' | 'tenant_code'>): TenantOption => ({
  value: String(t.id),
  label: `${t.tenant_name}${t.tenant_code ? ` (${t.tenant_code})` : ''} · ID ${t.id}`,
});

/**
 * The public demo tenant: which tenant it is (as the public endpoint publishes it), choosing another,
 * and wiping it back to the sample data at once instead of at 03:00.
 */
function DemoTenant() {
  const { message } = App.useApp();
  const [info, setInfo] = useState<TrialInfo | null>(null);
  const [tenant, setTenant] = useState<Tenant | null>(null);
  const [loading, setLoading] = useState(true);
  const [options, setOptions] = useState<TenantOption[]>([]);
  const [chosen, setChosen] = useState<string | undefined>();
  const [saving, setSaving] = useState(false);
  const [resetting, setResetting] = useState(false);
  // The desktop program keeps one account book, which a reset would wipe: it has no demo tenant.
  const [standalone, setStandalone] = useState(false);

  useEffect(() => {
    getAppInfo()
      .then((r) => setStandalone(r.data?.mode === 'standalone'))
      .catch(() => undefined);
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const r = await getTrialInfo();
      setInfo(r.data ?? null);
      const id = r.data?.enabled ? r.data.tenant_id : undefined;
      setTenant(null);
      if (id) {
        // A demo tenant that no longer exists is still the configured one: its id is shown alone.
        getTenant(id)
          .then((t) => setTenant((t.data as Tenant) ?? null))
          .catch(() => setTenant(null));
      }
    } catch (err) {
      message.error(errorText(err, '读取试用账套失败'));
    } finally {
      setLoading(false);
    }
  }, [message]);

  useEffect(() => {
    void load();
  }, [load]);

  const search = useCallback(async (keyword: string) => {
    try {
      const r = await listTenants({ keyword, page: 1, page_size: 20 });
      setOptions(((r.data as PageData<Tenant> | null)?.items ?? []).map(tenantOption));
    } catch {
      setOptions([]);
    }
  }, []);

  useEffect(() => {
    void search('');
  }, [search]);

  const save = async () => {
    if (!chosen) {
      message.warning('请选择账套');
      return;
    }
    setSaving(true);
    try {
      await setTrialTenant(chosen);
      message.success('已设为试用账套');
      setChosen(undefined);
      await load();
    } catch (err) {
      message.error(errorText(err, '设置失败'));
    } finally {
      setSaving(false);
    }
  };

  const reset = async () => {
    setResetting(true);
    try {
      await resetTrial();
      message.success('试用账套已重置');
      await load();
    } catch (err) {
      message.error(errorText(err, '重置失败'));
    } finally {
      setResetting(false);
    }
  };

  const enabled = !!info?.enabled;
  return (
    <Card title="试用账套" loading={loading} className="tq-ping-trial">
      <Descriptions size="small" column={1} bordered className="tq-below-l">
        <Descriptions.Item label="状态">
          {enabled ? <Tag color="green">已开放试用</Tag> : <Tag>未设置</Tag>}
        </Descriptions.Item>
        <Descriptions.Item label="账套">
          {enabled ? (
            <span className="tq-trial-tenant">
              {tenant ? `${tenant.tenant_name}${tenant.tenant_code ? ` (${tenant.tenant_code})` : ''}` : '（账套不存在）'}
              <Typography.Text type="secondary" className="tq-small-text" style={{ marginLeft: 8 }}>
                ID {info?.tenant_id}
              </Typography.Text>
            </span>
          ) : (
            '-'
          )}
        </Descriptions.Item>
        <Descriptions.Item label="公开的登录账号">{orDash(info?.username)}</Descriptions.Item>
        <Descriptions.Item label="公开的登录密码">{orDash(info?.password)}</Descriptions.Item>
        <Descriptions.Item label="每日重置">每天 03:00（服务器本地时间）清空业务数据并写入示例数据</Descriptions.Item>
      </Descriptions>
      {standalone ? (
        <Alert
          className="tq-trial-standalone tq-below-l"
          type="warning"
          showIcon
          message="单机版没有试用账套"
          description="本程序以单机模式运行，只有一个账套，重置会清空它的全部数据，所以不能设为试用账套。试用账套在云端多账套服务器上设置。"
        />
      ) : null}
      {info?.note ? <Alert type="info" showIcon className="tq-below-l" message={info.note} /> : null}
      <Form layout="vertical">
        <Form.Item label={enabled ? '改设为试用账套' : '设为试用账套'}>
          <Space.Compact style={{ width: '100%' }}>
            <Select
              showSearch
              allowClear
              filterOption={false}
              placeholder="搜索账套名称 / 账套号"
              aria-label="试用账套"
              value={chosen}
              disabled={standalone}
              options={options}
              onSearch={(v) => void search(v.trim())}
              onChange={(v?: string) => setChosen(v)}
              style={{ width: '100%' }}
            />
            <Button type="primary" loading={saving} disabled={standalone} onClick={() => void save()}>
              保存
            </Button>
          </Space.Compact>
        </Form.Item>
      </Form>
      <Popconfirm
        title="立即重置试用账套？"
        description="将清空该账套的全部业务数据并写入示例数据，用户、角色和设置保留。"
        okButtonProps={{ danger: true }}
        onConfirm={() => void reset()}
        disabled={!enabled}
      >
        <Button danger disabled={!enabled} loading={resetting}>
          立即重置
        </Button>
      </Popconfirm>
    </Card>
  );
}

/** Settings of the platform console: the administrator's own account and the demo tenant. */
export default function PlatformSettings() {
  return (
    <div className="tq-ping-settings">
      <Typography.Title level={4} className="tq-above-0">
        平台设置
      </Typography.Title>
      <Row gutter={[16, 16]}>
        <Col xs={24} lg={12}>
          <MyAccount />
        </Col>
        <Col xs={24} lg={12}>
          <DemoTenant />
        </Col>
      </Row>
    </div>
  );
}

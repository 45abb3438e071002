import {
  App,
  Button,
  Card,
  DatePicker,
  Form,
  Input,
  InputNumber,
  Modal,
  Select,
  Space,
  Switch,
  Table,
  Tag,
  Typography,
} from 'antd';
import type { ColumnsType } from 'antd/es/table';
import dayjs, { type Dayjs } from 'dayjs';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  createMember,
  listLevels,
  listMembers,
  rechargeMember,
  updateMember,
  type Member,
  type MemberLevel,
} from '../../api/member';
import { listPaymentMethods, type PaymentMethod } from '../../api/warehouse';
import SearchBox from '../../components/SearchBox';
import { orDash } from '../../components/tags';
import { rowsOf, usePagedList } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { stampCell } from '../../utils/time';
import { useCan } from '../pos/useCan';
import { GENDERS, levelName, memberBody, type MemberFormValues } from './memberLogic';
import MemberDrawer from './MemberDrawer';

type FormValues = Omit<MemberFormValues, 'birthday'> & { birthday?: Dayjs | null };

/** The recharge's payment method travels in the remark: the recharge record has no field of its own for it. */
export function rechargeRemark(method: string, remark: string): string {
  const r = remark.trim();
  if (!method) return r;
  return r ? `[${method}] ${r}` : `[${method}]`;
}

function useLevels() {
  const [levels, setLevels] = useState<MemberLevel[]>([]);
  useEffect(() => {
    let alive = true;
    listLevels()
      .then((r) => alive && setLevels(rowsOf(r.data)))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  return levels;
}

export default function MemberList() {
  const { message } = App.useApp();
  const levels = useLevels();
  const canManage = useCan('MemberManage');
  const canRecharge = useCan('MemberRecharge');
  const [levelFilter, setLevelFilter] = useState<string | undefined>();
  const list = usePagedList<Member>(
    (q) => listMembers({ page: q.page, page_size: q.page_size, keyword: q.keyword || undefined, level_id: levelFilter }),
    '加载会员失败',
    [levelFilter],
  );
  const [detailId, setDetailId] = useState<string | null>(null);
  const [editing, setEditing] = useState<Member | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<FormValues>();
  const [recharging, setRecharging] = useState<Member | null>(null);
  const [crediting, setCrediting] = useState(false);
  const [methods, setMethods] = useState<PaymentMethod[]>([]);
  const [rechargeForm] = Form.useForm<{ amount: number; bonus_amount?: number; method?: string; remark?: string }>();

  useEffect(() => {
    if (!recharging || methods.length) return;
    listPaymentMethods()
      .then((r) => setMethods(rowsOf(r.data).filter((m) => Number(m.is_active) !== 0 && m.method_name !== '储值卡')))
      .catch(() => undefined);
  }, [recharging, methods.length]);

  const levelOptions = levels.map((l) => ({ value: l.id, label: l.level_name }));

  const openForm = (m: Member | null) => {
    setEditing(m);
    form.resetFields();
    if (m)
      form.setFieldsValue({
        member_name: m.member_name,
        mobile: m.mobile,
        card_no: m.card_no ?? '',
        gender: Number(m.gender) || 0,
        birthday: m.birthday && dayjs(m.birthday).isValid() ? dayjs(m.birthday) : null,
        wechat: m.wechat ?? '',
        level_id: m.level_id && m.level_id !== '0' ? m.level_id : undefined,
        tags: m.tags ?? '',
        is_active: Number(m.is_active) === 1,
      });
    else form.setFieldsValue({ gender: 0, level_id: levels[0]?.id });
    setFormOpen(true);
  };

  const save = async () => {
    let v: FormValues;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    const body = memberBody({ ...v, birthday: v.birthday ? v.birthday.format('YYYY-MM-DD') : '' }, !!editing);
    setSaving(true);
    try {
      if (editing) await updateMember(editing.id, body);
      else await createMember(body);
      message.success(editing ? '修改成功' : '创建成功');
      setFormOpen(false);
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const recharge = async () => {
    if (!recharging) return;
    let v: { amount: number; bonus_amount?: number; method?: string; remark?: string };
    try {
      v = await rechargeForm.validateFields();
    } catch {
      return;
    }
    setCrediting(true);
    try {
      await rechargeMember(recharging.id, {
        amount: Number(v.amount),
        bonus_amount: Number(v.bonus_amount) || 0,
        remark: rechargeRemark(v.method ?? '', v.remark ?? ''),
      });
      message.success('充值成功');
      setRecharging(null);
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '充值失败'));
    } finally {
      setCrediting(false);
    }
  };

  const columns: ColumnsType<Member> = [
    { title: '姓名', dataIndex: 'member_name' },
    { title: '手机号', dataIndex: 'mobile' },
    { title: '卡号', dataIndex: 'card_no', render: orDash },
    { title: '等级', dataIndex: 'level_id', render: (id) => levelName(levels, id) },
    { title: '积分', dataIndex: 'points_balance', align: 'right' },
    { title: '储值余额', dataIndex: 'stored_balance', align: 'right', render: formatMoney },
    { title: '累计消费', dataIndex: 'total_amount', align: 'right', render: formatMoney },
    {
      title: '状态',
      dataIndex: 'is_active',
      render: (v) => (Number(v) === 1 ? <Tag color="green">正常</Tag> : <Tag color="red">停用</Tag>),
    },
    { title: '注册时间', dataIndex: 'created_at', render: stampCell('member', 'created_at') },
    {
      title: '操作',
      key: 'op',
      render: (_, m) => (
        <Space size={0}>
          <Button type="link" size="small" onClick={() => setDetailId(m.id)}>
            详情
          </Button>
          {canManage && (
            <Button type="link" size="small" onClick={() => openForm(m)}>
              编辑
            </Button>
          )}
          {canRecharge && (
            <Button
              type="link"
              size="small"
              onClick={() => {
                rechargeForm.resetFields();
                setRecharging(m);
              }}
            >
              充值
            </Button>
          )}
        </Space>
      ),
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Space wrap>
          <Typography.Title level={4} className="tq-flush">
            会员列表
          </Typography.Title>
          <SearchBox placeholder="姓名 / 手机号 / 卡号" onSearch={list.setKeyword} />
          <Select
            allowClear
            placeholder="全部等级"
            style={{ width: 160 }}
            value={levelFilter}
            options={levelOptions}
            onChange={(v) => {
              setLevelFilter(v);
              list.resetPage();
            }}
          />
        </Space>
        {canManage && (
          <Button type="primary" onClick={() => openForm(null)}>
            新增会员
          </Button>
        )}
      </Space>
      <Table<Member>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
      <MemberDrawer id={detailId} levels={levels} onClose={() => setDetailId(null)} />
      <Modal
        open={formOpen}
        title={editing ? '编辑会员' : '新增会员'}
        onCancel={() => setFormOpen(false)}
        onOk={save}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item label="姓名" name="member_name" rules={[{ required: true, whitespace: true, message: '请输入姓名' }]}>
            <Input maxLength={50} />
          </Form.Item>
          <Form.Item
            label="手机号"
            name="mobile"
            rules={[
              { required: true, whitespace: true, message: '请输入手机号' },
              { pattern: /^\s*\d{5,20}\s*$/, message: '手机号应为数字' },
            ]}
          >
            <Input maxLength={20} />
          </Form.Item>
          <Form.Item label="卡号" name="card_no">
            <Input maxLength={50} />
          </Form.Item>
          <Space size="large" wrap>
            <Form.Item label="等级" name="level_id">
              <Select style={{ width: 160 }} options={levelOptions} placeholder="选择等级" />
            </Form.Item>
            <Form.Item label="性别" name="gender">
              <Select style={{ width: 100 }} options={GENDERS} />
            </Form.Item>
            <Form.Item label="生日" name="birthday">
              <DatePicker />
            </Form.Item>
          </Space>
          <Form.Item label="微信" name="wechat">
            <Input maxLength={50} />
          </Form.Item>
          <Form.Item label="标签" name="tags">
            <Input maxLength={200} />
          </Form.Item>
          {editing && (
            <Form.Item label="启用" name="is_active" valuePropName="checked">
              <Switch />
            </Form.Item>
          )}
        </Form>
      </Modal>
      <Modal
        open={!!recharging}
        title={recharging ? `会员充值 - ${recharging.member_name}` : '会员充值'}
        onCancel={() => setRecharging(null)}
        onOk={recharge}
        confirmLoading={crediting}
        forceRender
      >
        {recharging && (
          <Typography.Paragraph>当前储值余额：¥{formatMoney(recharging.stored_balance)}</Typography.Paragraph>
        )}
        <Form form={rechargeForm} layout="vertical">
          <Form.Item
            label="充值金额"
            name="amount"
            rules={[
              { required: true, message: '请输入充值金额' },
              { type: 'number', min: 0.01, message: '充值金额必须大于 0' },
            ]}
          >
            <InputNumber precision={2} style={{ width: '100%' }} addonBefore="¥" />
          </Form.Item>
          <Form.Item label="赠送金额" name="bonus_amount" rules={[{ type: 'number', min: 0, message: '赠送金额不能为负' }]}>
            <InputNumber precision={2} style={{ width: '100%' }} addonBefore="¥" />
          </Form.Item>
          <Form.Item label="支付方式" name="method">
            <Select allowClear options={methods.map((m) => ({ value: m.method_name, label: m.method_name }))} />
          </Form.Item>
          <Form.Item label="备注" name="remark">
            <Input maxLength={100} />
          </Form.Item>
        </Form>
      </Modal>
    </Card>
  );
}

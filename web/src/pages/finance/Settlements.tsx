import { App, Button, Card, DatePicker, Form, Modal, Segmented, Space, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import dayjs, { type Dayjs } from 'dayjs';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { listSettlements, runDailySettlement, runMonthlySettlement, type Settlement } from '../../api/finance';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { periodLabel, PERIOD_TYPES } from './financeLogic';
import { useCanManageFinance } from './useFinancePerms';
import { stampCell } from '../../utils/time';
import { TONE } from '../../utils/tones';

type RunKind = 'daily' | 'monthly';

const money = (v: unknown) => formatMoney(v);

export default function Settlements() {
  const { message } = App.useApp();
  const canManage = useCanManageFinance();
  const [periodType, setPeriodType] = useState('');
  const [run, setRun] = useState<RunKind | null>(null);
  const [running, setRunning] = useState(false);
  const [form] = Form.useForm<{ period: Dayjs }>();
  const list = usePagedList(
    (q) => listSettlements({ page: q.page, page_size: q.page_size, ...(periodType ? { period_type: periodType } : {}) }),
    '加载结算记录失败',
    [periodType],
  );

  // Each run starts from today (this month); the form is filled once the dialog shows.
  useEffect(() => {
    if (run) form.setFieldsValue({ period: dayjs() });
  }, [run, form]);

  const submit = async () => {
    if (!run) return;
    let v: { period: Dayjs };
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setRunning(true);
    try {
      const res =
        run === 'daily'
          ? await runDailySettlement(v.period.format('YYYY-MM-DD'))
          : await runMonthlySettlement(v.period.format('YYYY-MM'));
      message.success(`${run === 'daily' ? '日结' : '月结'}完成：${res.data?.period_key ?? ''}`);
      setRun(null);
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '结算失败'));
    } finally {
      setRunning(false);
    }
  };

  const columns: ColumnsType<Settlement> = [
    { title: '类型', dataIndex: 'period_type', render: (t) => <Tag color={t === 'monthly' ? 'purple' : 'blue'}>{periodLabel(t)}</Tag> },
    { title: '结算周期', dataIndex: 'period_key' },
    { title: '收入合计', dataIndex: 'total_income', align: 'right', render: money },
    { title: '支出合计', dataIndex: 'total_expense', align: 'right', render: money },
    {
      title: '净现金流',
      dataIndex: 'net_cashflow',
      align: 'right',
      render: (v) => <span style={{ color: Number(v) < 0 ? TONE.danger : undefined }}>{formatMoney(v)}</span>,
    },
    { title: '新增应收', dataIndex: 'total_receivable', align: 'right', render: money },
    { title: '新增应付', dataIndex: 'total_payable', align: 'right', render: money },
    { title: '状态', dataIndex: 'status', render: (s) => (Number(s) === 1 ? <Tag color="green">已结算</Tag> : <Tag>{orDash(s)}</Tag>) },
    // settled_at is written in local time already.
    { title: '结算时间', dataIndex: 'settled_at', render: stampCell('settlement', 'settled_at') },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          日结/月结
        </Typography.Title>
        {canManage && (
          <Space>
            <Button type="primary" onClick={() => setRun('daily')}>
              执行日结
            </Button>
            <Button onClick={() => setRun('monthly')}>执行月结</Button>
          </Space>
        )}
      </Space>
      <Segmented
        className="tq-below-l"
        value={periodType}
        onChange={(v) => {
          setPeriodType(String(v));
          list.resetPage();
        }}
        options={[{ value: '', label: '全部' }, ...PERIOD_TYPES]}
      />
      <Table<Settlement>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
        scroll={{ x: 'max-content' }}
      />
      <Modal
        open={run !== null}
        title={run === 'monthly' ? '执行月结' : '执行日结'}
        onCancel={() => setRun(null)}
        onOk={submit}
        confirmLoading={running}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item
            label={run === 'monthly' ? '结算月份' : '结算日期'}
            name="period"
            rules={[{ required: true, message: run === 'monthly' ? '请选择月份' : '请选择日期' }]}
          >
            <DatePicker
              key={run ?? 'none'}
              picker={run === 'monthly' ? 'month' : 'date'}
              style={{ width: '100%' }}
            />
          </Form.Item>
        </Form>
        <Typography.Text type="secondary">
          重复结算同一周期会按当前数据重新计算并覆盖原结果。
        </Typography.Text>
      </Modal>
    </Card>
  );
}

import { InfoCircleOutlined } from '@ant-design/icons';
import { App, Button, Card, Drawer, Space, Table, Tag, Tooltip, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { getCurrentShift, listShifts, type PosShift } from '../../api/pos';
import { usePagedList } from '../../components/usePagedList';
import { useAuthStore } from '../../stores/auth';
import { formatMoney } from '../../utils/format';
import { compactStampCell } from '../../components/StampCell';
import { showStamp } from '../../utils/time';
import { CloseShiftModal, OpenShiftModal, REFUND_NOTE, ShiftFigures } from './ShiftDialogs';
import { useCan } from './useCan';
import { TONE } from '../../utils/tones';

const money = (v: unknown) => formatMoney(v);

export const ShiftStatusTag = ({ status }: { status: unknown }) =>
  Number(status) === 0 ? <Tag color="green">进行中</Tag> : <Tag>已交班</Tag>;

export default function PosShifts() {
  const { message } = App.useApp();
  const user = useAuthStore((s) => s.user);
  const canOperate = useCan('PosRetail');
  const cashierName = user?.real_name || user?.username || '';
  const [mineOnly, setMineOnly] = useState(false);
  const list = usePagedList<PosShift>(
    (q) =>
      listShifts({ page: q.page, page_size: q.page_size, cashier_id: mineOnly && user?.id ? user.id : undefined }),
    '加载班次失败',
    [mineOnly, user?.id],
  );
  const [current, setCurrent] = useState<PosShift | null>(null);
  // 'failed': the current shift could not be read, so the page claims neither an open shift nor none.
  const [currentRead, setCurrentRead] = useState<'no' | 'yes' | 'failed'>('no');
  const [opening, setOpening] = useState(false);
  const [closing, setClosing] = useState<PosShift | null>(null);
  const [viewing, setViewing] = useState<PosShift | null>(null);

  const loadCurrent = useCallback(async () => {
    try {
      const res = await getCurrentShift();
      setCurrent(res.data?.id ? res.data : null);
      setCurrentRead('yes');
    } catch (err) {
      setCurrent(null);
      if ((err as { status?: number }).status === 404) setCurrentRead('yes');
      else {
        setCurrentRead('failed');
        message.warning(errorText(err, '读取当前班次失败'));
      }
    }
  }, [message]);

  useEffect(() => {
    void loadCurrent();
  }, [loadCurrent]);

  const refresh = () => {
    void loadCurrent();
    void list.reload();
  };

  const columns: ColumnsType<PosShift> = [
    { title: '班次号', dataIndex: 'shift_no', fixed: 'left' },
    { title: '收银员', dataIndex: 'cashier_name', render: (v) => v || '-' },
    { title: '开班时间', dataIndex: 'start_time', render: compactStampCell('pos_shift', 'start_time') },
    { title: '交班时间', dataIndex: 'end_time', render: compactStampCell('pos_shift', 'end_time') },
    { title: '状态', dataIndex: 'status', render: (s) => <ShiftStatusTag status={s} /> },
    { title: '笔数', dataIndex: 'total_txn_count', align: 'right' },
    { title: '销售额', dataIndex: 'total_sales', align: 'right', render: money },
    { title: '应收现金', dataIndex: 'cash_expected', align: 'right', render: money },
    {
      title: (
        <Tooltip title={REFUND_NOTE}>
          <span className="tq-refund-head">
            退款额 <InfoCircleOutlined />
          </span>
        </Tooltip>
      ),
      dataIndex: 'total_refunds',
      align: 'right',
      render: money,
    },
    {
      title: '实收现金',
      dataIndex: 'cash_actual',
      align: 'right',
      render: (v, s) => (Number(s.status) === 0 ? '-' : money(v)),
    },
    {
      title: '差额',
      dataIndex: 'cash_diff',
      align: 'right',
      render: (v, s) =>
        Number(s.status) === 0 ? (
          '-'
        ) : (
          <span style={{ color: Number(v) < 0 ? TONE.danger : Number(v) > 0 ? TONE.warning : undefined }}>{money(v)}</span>
        ),
    },
    {
      title: '操作',
      key: 'op',
      fixed: 'right',
      render: (_, s) =>
        Number(s.status) === 0 ? (
          canOperate && (
            <Button type="link" size="small" danger onClick={() => setClosing(s)}>
              交班
            </Button>
          )
        ) : (
          <Button type="link" size="small" onClick={() => setViewing(s)}>
            查看
          </Button>
        ),
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Space wrap>
          <Typography.Title level={4} className="tq-flush">
            班次管理
          </Typography.Title>
          <Button type={mineOnly ? 'primary' : 'default'} onClick={() => {
            setMineOnly((m) => !m);
            list.resetPage();
          }}>
            只看我的班次
          </Button>
        </Space>
        {canOperate && currentRead === 'failed' && (
          <Space className="tq-shift-unknown">
            <Typography.Text type="danger">读取当前班次失败</Typography.Text>
            <Button onClick={() => void loadCurrent()}>重试</Button>
          </Space>
        )}
        {canOperate && currentRead === 'yes' && (
          <Space>
            {current ? (
              <>
                <Typography.Text>
                  当前班次 {current.shift_no}（{showStamp('pos_shift', 'start_time', current.start_time)} 开班）
                </Typography.Text>
                <Button danger onClick={() => setClosing(current)}>
                  交班
                </Button>
              </>
            ) : (
              <>
                <Typography.Text type="secondary">当前没有进行中的班次</Typography.Text>
                <Button type="primary" onClick={() => setOpening(true)}>
                  开班
                </Button>
              </>
            )}
          </Space>
        )}
      </Space>
      <Typography.Paragraph type="secondary" className="tq-refund-note">
        {REFUND_NOTE}
      </Typography.Paragraph>
      <Table<PosShift>
        rowKey="id"
        size="small"
        scroll={{ x: 'max-content' }}
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
      <OpenShiftModal
        open={opening}
        cashierName={cashierName}
        onClose={() => setOpening(false)}
        onOpened={() => {
          setOpening(false);
          refresh();
        }}
      />
      <CloseShiftModal shift={closing} onClose={() => setClosing(null)} onEnded={refresh} />
      <Drawer open={!!viewing} title="班次详情" width={640} onClose={() => setViewing(null)}>
        {viewing && <ShiftFigures shift={viewing} />}
      </Drawer>
    </Card>
  );
}

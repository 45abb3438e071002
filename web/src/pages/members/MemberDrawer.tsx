import { App, Descriptions, Drawer, Table, Tabs, Tag } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  getMember,
  listPointsLog,
  listRechargeLog,
  type Member,
  type MemberLevel,
  type PointsLog,
  type RechargeLog,
} from '../../api/member';
import { listTransactions, type PosTransaction } from '../../api/pos';
import type { PageData } from '../../api/product';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { showStamp, stampCell } from '../../utils/time';
import { useCan } from '../pos/useCan';
import { changeTypeText, genderText, levelName } from './memberLogic';
import { TONE } from '../../utils/tones';

/** One paged log of a member inside the detail drawer. */
function LogTable<T extends { id?: string; txn_no?: string }>({
  fetch,
  columns,
  rowKey = 'id',
}: {
  fetch: (q: { page: number; page_size: number }) => Promise<{ data: PageData<T> | null }>;
  columns: ColumnsType<T>;
  rowKey?: string;
}) {
  const list = usePagedList<T>((q) => fetch({ page: q.page, page_size: q.page_size }), '加载记录失败', [], 10);
  return (
    <Table<T>
      rowKey={rowKey}
      size="small"
      columns={columns}
      dataSource={list.items}
      loading={list.loading}
      pagination={{ ...list.pagination, showSizeChanger: false }}
    />
  );
}

const pointsColumns: ColumnsType<PointsLog> = [
  { title: '时间', dataIndex: 'created_at', render: stampCell('points_log', 'created_at') },
  { title: '类型', dataIndex: 'change_type', render: changeTypeText },
  {
    title: '变动',
    dataIndex: 'change_points',
    render: (v) => <span style={{ color: Number(v) < 0 ? TONE.danger : TONE.success }}>{Number(v) > 0 ? `+${v}` : v}</span>,
  },
  { title: '变动后', dataIndex: 'after_points' },
  { title: '单号', dataIndex: 'ref_no', render: orDash },
];

const rechargeColumns: ColumnsType<RechargeLog> = [
  { title: '时间', dataIndex: 'created_at', render: stampCell('recharge_log', 'created_at') },
  // A refund of a sale paid from stored value gives its share back here too.
  { title: '类型', dataIndex: 'change_type', render: changeTypeText },
  { title: '充值金额', dataIndex: 'change_amount', align: 'right', render: formatMoney },
  { title: '赠送金额', dataIndex: 'bonus_amount', align: 'right', render: formatMoney },
  { title: '充值前', dataIndex: 'before_balance', align: 'right', render: formatMoney },
  { title: '充值后', dataIndex: 'after_balance', align: 'right', render: formatMoney },
  { title: '备注', dataIndex: 'remark', render: orDash },
];

const consumeColumns: ColumnsType<PosTransaction> = [
  { title: '时间', dataIndex: 'created_at', render: stampCell('pos_transaction', 'created_at') },
  { title: '单号', dataIndex: 'txn_no' },
  { title: '类型', dataIndex: 'txn_type', render: (t) => (t === 'refund' ? <Tag color="orange">退货</Tag> : <Tag color="blue">销售</Tag>) },
  { title: '金额', dataIndex: 'total_amount', align: 'right', render: formatMoney },
  { title: '获得积分', dataIndex: 'points_earned' },
  { title: '使用积分', dataIndex: 'points_used' },
];

/** A member's details with their points, recharge and purchase logs. */
export default function MemberDrawer({ id, levels, onClose }: { id: string | null; levels: MemberLevel[]; onClose: () => void }) {
  const { message } = App.useApp();
  const [member, setMember] = useState<Member | null>(null);
  const canSeeSales = useCan('PosShiftView');
  useEffect(() => {
    setMember(null);
    if (!id) return;
    let alive = true;
    getMember(id)
      .then((r) => alive && setMember(r.data))
      .catch((err) => alive && message.error(errorText(err, '加载会员失败')));
    return () => {
      alive = false;
    };
  }, [id, message]);

  const tabs = id
    ? [
        {
          key: 'points',
          label: '积分记录',
          children: <LogTable<PointsLog> fetch={(q) => listPointsLog(id, q)} columns={pointsColumns} />,
        },
        {
          key: 'recharge',
          label: '充值记录',
          children: <LogTable<RechargeLog> fetch={(q) => listRechargeLog(id, q)} columns={rechargeColumns} />,
        },
        ...(canSeeSales
          ? [
              {
                key: 'consume',
                label: '消费记录',
                children: (
                  <LogTable<PosTransaction>
                    rowKey="txn_no"
                    fetch={(q) => listTransactions({ ...q, member_id: id })}
                    columns={consumeColumns}
                  />
                ),
              },
            ]
          : []),
      ]
    : [];

  return (
    <Drawer open={!!id} width={760} title="会员详情" onClose={onClose} destroyOnClose>
      {member && (
        <Descriptions size="small" column={2} bordered className="tq-below-l">
          <Descriptions.Item label="姓名">{member.member_name}</Descriptions.Item>
          <Descriptions.Item label="手机号">{member.mobile}</Descriptions.Item>
          <Descriptions.Item label="卡号">{orDash(member.card_no)}</Descriptions.Item>
          <Descriptions.Item label="等级">{levelName(levels, member.level_id)}</Descriptions.Item>
          <Descriptions.Item label="积分">{member.points_balance}</Descriptions.Item>
          <Descriptions.Item label="储值余额">¥{formatMoney(member.stored_balance)}</Descriptions.Item>
          <Descriptions.Item label="累计消费">¥{formatMoney(member.total_amount)}</Descriptions.Item>
          <Descriptions.Item label="消费次数">{member.total_count}</Descriptions.Item>
          <Descriptions.Item label="性别">{genderText(member.gender)}</Descriptions.Item>
          <Descriptions.Item label="生日">{orDash(member.birthday)}</Descriptions.Item>
          <Descriptions.Item label="微信">{orDash(member.wechat)}</Descriptions.Item>
          <Descriptions.Item label="标签">{orDash(member.tags)}</Descriptions.Item>
          <Descriptions.Item label="最近消费">{showStamp('member', 'last_consume_at', member.last_consume_at)}</Descriptions.Item>
          <Descriptions.Item label="注册时间">{showStamp('member', 'created_at', member.created_at)}</Descriptions.Item>
        </Descriptions>
      )}
      <Tabs items={tabs} />
    </Drawer>
  );
}

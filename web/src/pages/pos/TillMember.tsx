import { App, Button, Card, Descriptions, Input, InputNumber, Space, Typography } from 'antd';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../api/errors';
import { getMember, getMemberByMobile, listLevels, type Member, type MemberLevel } from '../../api/member';
import { isRefused, refusedText } from '../../api/refusal';
import { rowsOf } from '../../components/usePagedList';
import { formatMoney } from '../../utils/format';
import { POINTS_PER_YUAN } from './posLogic';

/**
 * The member of the sale and the points they spend on it. `keptMemberId` names the member of a sale
 * kept across a reload: they are read back once, and until then `beingRead` still names them.
 * `onChange` runs whenever the member or the points change what is due.
 */
export function useTillMember(keptMemberId: string, keptPoints: number, onChange: () => void) {
  const { message } = App.useApp();
  const [member, setMember] = useState<Member | null>(null);
  const [levels, setLevels] = useState<MemberLevel[]>([]);
  const [mobile, setMobile] = useState('');
  const [pointsUsed, setPointsUsed] = useState(keptPoints);
  const beingRead = useRef(keptMemberId);

  useEffect(() => {
    if (!keptMemberId) return;
    getMember(keptMemberId)
      .then((r) => setMember((m) => m ?? r.data))
      .catch(() => message.warning('未能读回会员，请重新查询'))
      .finally(() => {
        beingRead.current = '';
      });
  }, [keptMemberId, message]);

  useEffect(() => {
    listLevels()
      .then((r) => setLevels(rowsOf(r.data)))
      .catch(() => undefined);
  }, []);

  const find = async (raw: string) => {
    const m = raw.trim();
    if (!m) return;
    try {
      const res = await getMemberByMobile(m);
      if (Number(res.data?.is_active) === 0) message.warning('该会员已停用');
      setMember(res.data);
      setPointsUsed(0);
      onChange();
      setMobile('');
    } catch (err) {
      const status = (err as { status?: number }).status;
      message.error(
        status === 404 ? '未找到该手机号的会员' : isRefused(err) ? refusedText('MemberView') : errorText(err, '查询会员失败'),
      );
    }
  };

  /** Takes the member off the sale (or puts a parked sale's member on it) and spends no points. */
  const reset = (next: Member | null = null) => {
    setMember(next);
    setPointsUsed(0);
  };

  /** Reads a parked sale's member onto the sale. */
  const readBack = (id: string) => {
    getMember(id)
      .then((r) => setMember(r.data))
      .catch(() => message.warning('挂单的会员读取失败'));
  };

  const levelName = member?.level_id ? levels.find((l) => l.id === member.level_id)?.level_name : undefined;

  return { member, levelName, mobile, setMobile, pointsUsed, setPointsUsed, beingRead, find, reset, readBack };
}

export type TillMember = ReturnType<typeof useTillMember>;

/** The member card: a mobile number search, or the member found with their points to spend. */
export function MemberCard({
  till,
  points,
  maxPoints,
  onChange,
}: {
  till: TillMember;
  /** The points spent, as far as the sale allows, and the most it allows. */
  points: number;
  maxPoints: number;
  onChange: () => void;
}) {
  const { member, levelName } = till;
  return (
    <Card size="small" title="会员">
      {member ? (
        <>
          <Descriptions size="small" column={2}>
            <Descriptions.Item label="姓名">{member.member_name}</Descriptions.Item>
            <Descriptions.Item label="手机">{member.mobile}</Descriptions.Item>
            <Descriptions.Item label="等级">{levelName ?? '-'}</Descriptions.Item>
            <Descriptions.Item label="积分">{member.points_balance}</Descriptions.Item>
            <Descriptions.Item label="储值余额" span={2}>
              ¥{formatMoney(member.stored_balance)}
            </Descriptions.Item>
          </Descriptions>
          <Space wrap>
            <span>使用积分</span>
            <InputNumber
              min={0}
              max={maxPoints}
              precision={0}
              value={points}
              aria-label="使用积分"
              disabled={maxPoints === 0}
              onChange={(v) => {
                till.setPointsUsed(Math.max(0, Math.floor(Number(v) || 0)));
                onChange();
              }}
            />
            <Typography.Text type="secondary">
              抵 ¥{formatMoney(points / POINTS_PER_YUAN)}（{POINTS_PER_YUAN} 积分 = 1 元）
            </Typography.Text>
            <Button
              size="small"
              onClick={() => {
                till.reset();
                onChange();
              }}
            >
              取消会员
            </Button>
          </Space>
        </>
      ) : (
        <Input.Search
          placeholder="输入会员手机号"
          enterButton="查询"
          aria-label="会员手机号"
          value={till.mobile}
          onChange={(e) => till.setMobile(e.target.value)}
          onSearch={(v) => void till.find(v)}
        />
      )}
    </Card>
  );
}

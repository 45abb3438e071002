import { useCallback, useEffect, useState } from 'react';
import { App, Button, Card, Popconfirm, Table } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { errorText } from '../../api/errors';
import { listLockedUsers, unlockUser } from '../../api/platform';
import { rowsOf } from '../../components/usePagedList';
import { describeLockKey, remainingText, type LockedUser } from './platformLogic';
import { stampCell } from '../../utils/time';

/** Sign-in keys locked after repeated failures, tenant users' and administrators' alike. */
export default function LockedUsers() {
  const { message } = App.useApp();
  const [rows, setRows] = useState<LockedUser[]>([]);
  const [loading, setLoading] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setRows(rowsOf((await listLockedUsers()).data as LockedUser[] | null));
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [message]);

  useEffect(() => {
    void load();
  }, [load]);

  const unlock = async (key: string) => {
    try {
      await unlockUser(key);
      message.success('已解锁');
      void load();
    } catch (err) {
      message.error(errorText(err, '解锁失败'));
    }
  };

  const columns: ColumnsType<LockedUser> = [
    { title: '类型', key: 'kind', width: 110, render: (_: unknown, r) => describeLockKey(r.username).kind },
    { title: '账套ID', key: 'tenant', width: 180, render: (_: unknown, r) => describeLockKey(r.username).tenant },
    { title: '用户名', key: 'name', render: (_: unknown, r) => describeLockKey(r.username).name },
    { title: '失败次数', dataIndex: 'failures', width: 90 },
    { title: '锁定时间', dataIndex: 'locked_at', width: 170, render: stampCell('locked_user', 'locked_at') },
    { title: '剩余时间', dataIndex: 'remaining_sec', width: 120, render: (v: number) => remainingText(v) },
    {
      title: '操作',
      key: 'op',
      width: 90,
      render: (_: unknown, r) => (
        <Popconfirm title="解除该账号的锁定？" onConfirm={() => unlock(r.username)}>
          <Button type="link" size="small">
            解锁
          </Button>
        </Popconfirm>
      ),
    },
  ];

  return (
    <Card title="锁定账号" extra={<Button onClick={() => void load()}>刷新</Button>}>
      <Table<LockedUser> rowKey="username" size="middle" loading={loading} dataSource={rows} columns={columns} pagination={false} />
    </Card>
  );
}

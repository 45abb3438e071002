import { App, Badge, Button, Card, List, Segmented, Space, Typography } from 'antd';
import { useState } from 'react';
import { errorText } from '../../api/errors';
import { listNotifications, markAllNotificationsRead, markNotificationRead, type Notification } from '../../api/openapi';
import { usePagedList } from '../../components/usePagedList';
import { useNotificationStore } from '../../stores/notification';
import { showStamp } from '../../utils/time';

export default function Notifications() {
  const { message } = App.useApp();
  const [unreadOnly, setUnreadOnly] = useState(false);
  const refreshCount = useNotificationStore((s) => s.refresh);
  const list = usePagedList<Notification>(
    (q) => listNotifications({ page: q.page, page_size: q.page_size, ...(unreadOnly ? { unread: '1' } : {}) }),
    '加载通知失败',
    [unreadOnly],
  );

  const after = async (work: () => Promise<unknown>) => {
    try {
      await work();
      void list.reload();
      void refreshCount();
    } catch (err) {
      message.error(errorText(err, '操作失败'));
    }
  };

  return (
    <Card
      title="通知中心"
      extra={
        <Space>
          <Segmented
            options={[
              { label: '全部', value: 'all' },
              { label: '未读', value: 'unread' },
            ]}
            value={unreadOnly ? 'unread' : 'all'}
            onChange={(v) => {
              setUnreadOnly(v === 'unread');
              list.resetPage();
            }}
          />
          <Button onClick={() => void after(markAllNotificationsRead)}>全部标为已读</Button>
        </Space>
      }
    >
      <List
        loading={list.loading}
        dataSource={list.items}
        locale={{ emptyText: unreadOnly ? '没有未读通知' : '暂无通知' }}
        pagination={list.total > list.query.page_size ? { ...list.pagination, showSizeChanger: false } : false}
        renderItem={(n) => (
          <List.Item
            actions={
              Number(n.is_read) === 1
                ? []
                : [
                    <Button key="read" type="link" onClick={() => void after(() => markNotificationRead(n.id))}>
                      标为已读
                    </Button>,
                  ]
            }
          >
            <List.Item.Meta
              title={
                <Space>
                  <Badge status={Number(n.is_read) === 1 ? 'default' : 'processing'} />
                  <Typography.Text strong={Number(n.is_read) !== 1}>{n.title}</Typography.Text>
                </Space>
              }
              description={
                <Space direction="vertical" size={0}>
                  {n.content && <Typography.Text>{n.content}</Typography.Text>}
                  <Typography.Text type="secondary">{showStamp('notification', 'created_at', n.created_at)}</Typography.Text>
                </Space>
              }
            />
          </List.Item>
        )}
      />
    </Card>
  );
}

import { App, Button, Descriptions, Drawer, Empty, Input, List, Popconfirm, Space, Spin, Tabs, Tag, Typography } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  addAddress,
  addContact,
  deleteAddress,
  deleteContact,
  getPartner,
  type PartnerDetail,
} from '../../api/partner';
import { ActiveTag, orDash } from '../../components/tags';
import { partnerTypeLabel } from './partnerLogic';

const DefaultTag = ({ v }: { v: unknown }) => (Number(v) === 1 ? <Tag color="blue">默认</Tag> : null);

export default function PartnerDetailDrawer({ partnerId, onClose }: { partnerId: string | null; onClose: () => void }) {
  const { message } = App.useApp();
  const [detail, setDetail] = useState<PartnerDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [contact, setContact] = useState({ name: '', phone: '' });
  const [address, setAddress] = useState({ address: '', phone: '' });

  const load = useCallback(
    async (id: string, refresh: boolean) => {
      setLoading(true);
      try {
        const res = await getPartner(id);
        setDetail(res.data ?? null);
      } catch (err) {
        if (refresh) message.warning('刷新详情失败');
        else message.error(errorText(err, '加载详情失败'));
      } finally {
        setLoading(false);
      }
    },
    [message],
  );

  useEffect(() => {
    setDetail(null);
    setContact({ name: '', phone: '' });
    setAddress({ address: '', phone: '' });
    if (partnerId) void load(partnerId, false);
  }, [partnerId, load]);

  const run = async (fn: () => Promise<unknown>, ok: string, fallback: string, after?: () => void) => {
    if (!partnerId) return;
    try {
      await fn();
      message.success(ok);
      after?.();
      void load(partnerId, true);
    } catch (err) {
      message.error(errorText(err, fallback));
    }
  };

  const p = detail?.partner;
  const contacts = detail?.contacts ?? [];
  const addresses = detail?.addresses ?? [];

  return (
    <Drawer open={!!partnerId} onClose={onClose} width={560} title="往来单位详情">
      <Spin spinning={loading}>
        {p && (
          <Descriptions column={2} size="small" bordered>
            <Descriptions.Item label="名称">{p.partner_name}</Descriptions.Item>
            <Descriptions.Item label="类型">{partnerTypeLabel(p.partner_type)}</Descriptions.Item>
            <Descriptions.Item label="分类">{orDash(p.category_name)}</Descriptions.Item>
            <Descriptions.Item label="状态">
              <ActiveTag value={p.is_active} />
            </Descriptions.Item>
            <Descriptions.Item label="信用代码">{orDash(p.credit_code)}</Descriptions.Item>
            <Descriptions.Item label="备注">{orDash(p.remark)}</Descriptions.Item>
          </Descriptions>
        )}
        <Tabs
          style={{ marginTop: 16 }}
          items={[
            {
              key: 'contacts',
              label: '联系人',
              children: (
                <>
                  {contacts.length === 0 ? (
                    <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="暂无联系人" />
                  ) : (
                    <List
                      size="small"
                      dataSource={contacts}
                      renderItem={(c) => (
                        <List.Item
                          actions={[
                            <Popconfirm
                              key="del"
                              title="删除?"
                              onConfirm={() =>
                                run(() => deleteContact(partnerId as string, c.id), '已删除', '删除失败')
                              }
                            >
                              <Button type="link" size="small" danger>
                                删除
                              </Button>
                            </Popconfirm>,
                          ]}
                        >
                          <Space>
                            <span>{c.contact_name}</span>
                            {c.phone ? <Typography.Text copyable>{c.phone}</Typography.Text> : null}
                            <DefaultTag v={c.is_default} />
                          </Space>
                        </List.Item>
                      )}
                    />
                  )}
                  <Space.Compact style={{ width: '100%', marginTop: 8 }}>
                    <Input
                      placeholder="姓名"
                      value={contact.name}
                      onChange={(e) => setContact({ ...contact, name: e.target.value })}
                    />
                    <Input
                      placeholder="电话"
                      value={contact.phone}
                      onChange={(e) => setContact({ ...contact, phone: e.target.value })}
                    />
                    <Button
                      type="primary"
                      disabled={!contact.name.trim()}
                      onClick={() =>
                        run(
                          () =>
                            addContact(partnerId as string, {
                              contact_name: contact.name.trim(),
                              phone: contact.phone.trim(),
                            }),
                          '联系人已添加',
                          '添加失败',
                          () => setContact({ name: '', phone: '' }),
                        )
                      }
                    >
                      添加
                    </Button>
                  </Space.Compact>
                </>
              ),
            },
            {
              key: 'addresses',
              label: '地址',
              children: (
                <>
                  {addresses.length === 0 ? (
                    <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description="暂无地址" />
                  ) : (
                    <List
                      size="small"
                      dataSource={addresses}
                      renderItem={(a) => (
                        <List.Item
                          actions={[
                            <Popconfirm
                              key="del"
                              title="删除?"
                              onConfirm={() =>
                                run(() => deleteAddress(partnerId as string, a.id), '已删除', '删除失败')
                              }
                            >
                              <Button type="link" size="small" danger>
                                删除
                              </Button>
                            </Popconfirm>,
                          ]}
                        >
                          <Space>
                            <span>{a.address}</span>
                            {a.phone ? <Typography.Text copyable>{a.phone}</Typography.Text> : null}
                            <DefaultTag v={a.is_default} />
                          </Space>
                        </List.Item>
                      )}
                    />
                  )}
                  <Space.Compact style={{ width: '100%', marginTop: 8 }}>
                    <Input
                      placeholder="地址"
                      value={address.address}
                      onChange={(e) => setAddress({ ...address, address: e.target.value })}
                    />
                    <Input
                      placeholder="电话"
                      value={address.phone}
                      onChange={(e) => setAddress({ ...address, phone: e.target.value })}
                    />
                    <Button
                      type="primary"
                      disabled={!address.address.trim()}
                      onClick={() =>
                        run(
                          () =>
                            addAddress(partnerId as string, {
                              address: address.address.trim(),
                              phone: address.phone.trim(),
                            }),
                          '地址已添加',
                          '添加失败',
                          () => setAddress({ address: '', phone: '' }),
                        )
                      }
                    >
                      添加
                    </Button>
                  </Space.Compact>
                </>
              ),
            },
          ]}
        />
      </Spin>
    </Drawer>
  );
}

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

/** A contact or an address as its tab lists it: its name or place, a phone, whether it is the default. */
interface Entry {
  id: string;
  text: string;
  phone?: string | null;
  is_default: unknown;
}

/** What is typed into a tab's add row. */
interface Draft {
  text: string;
  phone: string;
}

const NO_DRAFT: Draft = { text: '', phone: '' };

/** A tab of the drawer: the entries, each with its delete button, and a row to add one. */
function EntryList({
  entries,
  empty,
  textPlaceholder,
  draft,
  onDraft,
  onDelete,
  onAdd,
}: {
  entries: Entry[];
  empty: string;
  textPlaceholder: string;
  draft: Draft;
  onDraft: (d: Draft) => void;
  onDelete: (id: string) => void;
  onAdd: () => void;
}) {
  return (
    <>
      {entries.length === 0 ? (
        <Empty image={Empty.PRESENTED_IMAGE_SIMPLE} description={empty} />
      ) : (
        <List
          size="small"
          dataSource={entries}
          renderItem={(e) => (
            <List.Item
              actions={[
                <Popconfirm key="del" title="删除?" onConfirm={() => onDelete(e.id)}>
                  <Button type="link" size="small" danger>
                    删除
                  </Button>
                </Popconfirm>,
              ]}
            >
              <Space>
                <span>{e.text}</span>
                {e.phone ? <Typography.Text copyable>{e.phone}</Typography.Text> : null}
                <DefaultTag v={e.is_default} />
              </Space>
            </List.Item>
          )}
        />
      )}
      <Space.Compact className="tq-above-s" style={{ width: '100%' }}>
        <Input placeholder={textPlaceholder} value={draft.text} onChange={(ev) => onDraft({ ...draft, text: ev.target.value })} />
        <Input placeholder="电话" value={draft.phone} onChange={(ev) => onDraft({ ...draft, phone: ev.target.value })} />
        <Button type="primary" disabled={!draft.text.trim()} onClick={onAdd}>
          添加
        </Button>
      </Space.Compact>
    </>
  );
}

export default function PartnerDetailDrawer({ partnerId, onClose }: { partnerId: string | null; onClose: () => void }) {
  const { message } = App.useApp();
  const [detail, setDetail] = useState<PartnerDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [contact, setContact] = useState<Draft>(NO_DRAFT);
  const [address, setAddress] = useState<Draft>(NO_DRAFT);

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
    setContact(NO_DRAFT);
    setAddress(NO_DRAFT);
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
          className="tq-above-l"
          items={[
            {
              key: 'contacts',
              label: '联系人',
              children: (
                <EntryList
                  entries={contacts.map((c) => ({ id: c.id, text: c.contact_name, phone: c.phone, is_default: c.is_default }))}
                  empty="暂无联系人"
                  textPlaceholder="姓名"
                  draft={contact}
                  onDraft={setContact}
                  onDelete={(id) => run(() => deleteContact(partnerId as string, id), '已删除', '删除失败')}
                  onAdd={() =>
                    run(
                      () =>
                        addContact(partnerId as string, {
                          contact_name: contact.text.trim(),
                          phone: contact.phone.trim(),
                        }),
                      '联系人已添加',
                      '添加失败',
                      () => setContact(NO_DRAFT),
                    )
                  }
                />
              ),
            },
            {
              key: 'addresses',
              label: '地址',
              children: (
                <EntryList
                  entries={addresses.map((a) => ({ id: a.id, text: a.address, phone: a.phone, is_default: a.is_default }))}
                  empty="暂无地址"
                  textPlaceholder="地址"
                  draft={address}
                  onDraft={setAddress}
                  onDelete={(id) => run(() => deleteAddress(partnerId as string, id), '已删除', '删除失败')}
                  onAdd={() =>
                    run(
                      () =>
                        addAddress(partnerId as string, {
                          address: address.text.trim(),
                          phone: address.phone.trim(),
                        }),
                      '地址已添加',
                      '添加失败',
                      () => setAddress(NO_DRAFT),
                    )
                  }
                />
              ),
            },
          ]}
        />
      </Spin>
    </Drawer>
  );
}

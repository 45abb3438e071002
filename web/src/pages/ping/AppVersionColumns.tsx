import { Button, Space, Switch, Tag, Tooltip, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { stampCell } from '../../utils/time';
import { PLATFORMS, channelLabel, formatSize, platformTag, type AppVersionRow } from './appVersionLogic';

/** What a row's switch and buttons do. */
export interface ReleaseActions {
  edit: (r: AppVersionRow) => void;
  remove: (r: AppVersionRow) => void;
  togglePublish: (r: AppVersionRow) => void;
}

/** The release list's columns: channel, platform, version, file, change log, flags, stamps, actions. */
export function releaseColumns(actions: ReleaseActions): ColumnsType<AppVersionRow> {
  return [
    {
      title: '频道 (package)',
      dataIndex: 'package_name',
      render: (v: string) => (
        <div>
          <div>{channelLabel(v) ?? (v || '-')}</div>
          {v ? <Typography.Text type="secondary">{v}</Typography.Text> : null}
        </div>
      ),
    },
    {
      title: '平台',
      dataIndex: 'platform',
      filters: PLATFORMS.map((p) => ({ text: p.label, value: p.value })),
      onFilter: (value, r) => r.platform === value,
      render: (v: string) => {
        const t = platformTag(v);
        return <Tag color={t.color}>{t.label}</Tag>;
      },
    },
    {
      title: '版本号',
      dataIndex: 'version',
      render: (v: string, r) => (
        <div>
          <div>{v}</div>
          <Typography.Text type="secondary">code: {r.version_code}</Typography.Text>
        </div>
      ),
    },
    { title: '最低版本', dataIndex: 'min_version' },
    {
      title: '文件',
      dataIndex: 'file_name',
      render: (v: string, r) => (
        <div>
          <div>
            {v || '-'} ({formatSize(r.file_size)})
          </div>
          {r.download_url ? (
            <a href={r.download_url} target="_blank" rel="noreferrer">
              下载链接
            </a>
          ) : null}
        </div>
      ),
    },
    {
      title: '更新日志',
      dataIndex: 'changelog',
      render: (v: string) =>
        v ? (
          <Tooltip title={<span style={{ whiteSpace: 'pre-wrap' }}>{v}</span>}>
            <Typography.Paragraph ellipsis={{ rows: 2 }} className="tq-flush">
              {v}
            </Typography.Paragraph>
          </Tooltip>
        ) : (
          '-'
        ),
    },
    {
      title: '强制',
      dataIndex: 'force_update',
      render: (v: number) => (v === 1 ? <Tag color="red">强制</Tag> : <Tag>可选</Tag>),
    },
    {
      title: '发布',
      dataIndex: 'is_published',
      render: (v: number, r) => (
        <Switch
          className="tq-publish-switch"
          checked={v === 1}
          checkedChildren="已发布"
          unCheckedChildren="未发布"
          onClick={() => actions.togglePublish(r)}
        />
      ),
    },
    { title: '构建日期', dataIndex: 'build_date', render: (v: string) => v || '-' },
    { title: '创建时间', dataIndex: 'created_at', render: stampCell('app_version', 'created_at') },
    {
      title: '操作',
      key: 'op',
      render: (_: unknown, r) => (
        <Space>
          <Button type="link" size="small" onClick={() => actions.edit(r)}>
            编辑
          </Button>
          <Button type="link" size="small" danger onClick={() => actions.remove(r)}>
            删除
          </Button>
        </Space>
      ),
    },
  ];
}

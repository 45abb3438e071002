import { useCallback, useEffect, useState } from 'react';
import { App, Button, Select, Space, Table, Typography } from 'antd';
import { RocketOutlined } from '@ant-design/icons';
import { errorText } from '../../api/errors';
import { deleteAppVersion, listAppVersions, publishAppVersion } from '../../api/platform';
import { itemsOf, showTotal } from '../../components/usePagedList';
import { releaseColumns } from './AppVersionColumns';
import { useAppVersionEdit } from './AppVersionEdit';
import { channelOptions } from './AppVersionFields';
import { useAppVersionUpload } from './AppVersionUpload';
import { PLATFORMS, type AppVersionRow } from './appVersionLogic';

/**
 * Client releases: upload packages, edit, publish or withdraw, delete. The list lives here; the
 * upload and edit dialogs, the boxes they share and the list's columns are parts of their own.
 */
export default function AppVersions() {
  const { message, modal } = App.useApp();
  const [rows, setRows] = useState<AppVersionRow[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(20);
  const [channel, setChannel] = useState<string | undefined>();
  const [platform, setPlatform] = useState<string | undefined>();
  const [loading, setLoading] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const data = (
        await listAppVersions({ package_name: channel ?? '', platform: platform ?? '', page, page_size: pageSize })
      ).data as { items: AppVersionRow[] | null; total: number };
      setRows(itemsOf(data));
      setTotal(Number(data?.total ?? 0));
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [channel, platform, page, pageSize, message]);

  useEffect(() => {
    void load();
  }, [load]);

  const reload = () => void load();
  const upload = useAppVersionUpload(reload);
  const editor = useAppVersionEdit(reload);

  const togglePublish = (r: AppVersionRow) => {
    const published = r.is_published === 1;
    modal.confirm({
      title: published ? '取消发布该版本?' : '发布该版本?',
      onOk: async () => {
        try {
          await publishAppVersion(r.id, !published);
          message.success(published ? '已下线' : '已发布');
          void load();
        } catch (err) {
          message.error(errorText(err, '操作失败'));
        }
      },
    });
  };

  const remove = (r: AppVersionRow) => {
    modal.confirm({
      title: '删除该版本(含文件)?',
      okButtonProps: { danger: true },
      onOk: async () => {
        try {
          await deleteAppVersion(r.id);
          message.success('已删除');
          void load();
        } catch (err) {
          message.error(errorText(err, '删除失败'));
        }
      },
    });
  };

  const columns = releaseColumns({ edit: editor.edit, remove, togglePublish });

  return (
    <div className="tq-app-versions">
      <Typography.Title level={4}>
        <RocketOutlined /> 发版管理
      </Typography.Title>
      <Typography.Paragraph type="secondary">
        上传新版安装包 (APK / IPA / EXE / HAP), 客户端启动时自动检查是否需要更新
      </Typography.Paragraph>
      <Space className="tq-below-m" wrap>
        <Select
          allowClear
          showSearch
          optionFilterProp="label"
          placeholder="按频道筛选"
          style={{ width: 300 }}
          options={channelOptions}
          value={channel}
          onChange={(v) => {
            setChannel(v);
            setPage(1);
          }}
        />
        <Select
          allowClear
          placeholder="按平台筛选"
          style={{ width: 180 }}
          options={PLATFORMS}
          value={platform}
          onChange={(v) => {
            setPlatform(v);
            setPage(1);
          }}
        />
        <Button onClick={() => void load()}>刷新</Button>
        <Button
          onClick={() =>
            modal.info({
              title: '提示',
              content: '若安装包已托管在 CDN / OSS, 可在弹窗中改填 download_url, 此处先用上传方式发布吧.',
            })
          }
        >
          外部链接发布
        </Button>
        <Button type="primary" onClick={upload.start}>
          上传新版本
        </Button>
      </Space>
      <Table<AppVersionRow>
        rowKey="id"
        size="small"
        loading={loading}
        dataSource={rows}
        columns={columns}
        scroll={{ x: 1400 }}
        pagination={{
          current: page,
          pageSize,
          total,
          showSizeChanger: true,
          showTotal,
          onChange: (p, size) => {
            setPage(p);
            setPageSize(size);
          },
        }}
      />
      {upload.dialog}
      {editor.dialog}
    </div>
  );
}

// Over 400 lines on purpose: the upload and the edit dialog share the version form's boxes
// (commonFields) and the channel picker, which live here once so the two dialogs cannot drift apart.
import { useCallback, useEffect, useState } from 'react';
import {
  App,
  Button,
  Form,
  Input,
  InputNumber,
  Modal,
  Progress,
  Select,
  Space,
  Switch,
  Table,
  Tag,
  Tooltip,
  Typography,
  Upload,
} from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { UploadFile } from 'antd/es/upload/interface';
import { InboxOutlined, RocketOutlined } from '@ant-design/icons';
import { errorText } from '../../api/errors';
import {
  deleteAppVersion,
  listAppVersions,
  publishAppVersion,
  updateAppVersion,
  uploadAppVersion,
} from '../../api/platform';
import { itemsOf, showTotal } from '../../components/usePagedList';
import { stampCell } from '../../utils/time';
import { CHANNELS, PLATFORMS, channelLabel, formatSize, platformTag, type AppVersionRow } from './appVersionLogic';

interface UploadForm {
  package_name: string;
  platform: string;
  version: string;
  version_code?: number | string;
  min_version?: string;
  changelog?: string;
  force_update?: boolean;
  is_published?: boolean;
}

interface EditForm extends UploadForm {
  download_url?: string;
  file_name?: string;
  file_size?: number;
  build_date?: string;
}

const ACCEPT = '.apk,.aab,.ipa,.exe,.wgt,.zip,.gz,.hap';

/** Client releases: upload packages, edit, publish or withdraw, delete. */
export default function AppVersions() {
  const { message, modal } = App.useApp();
  const [rows, setRows] = useState<AppVersionRow[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(20);
  const [channel, setChannel] = useState<string | undefined>();
  const [platform, setPlatform] = useState<string | undefined>();
  const [loading, setLoading] = useState(false);
  const [uploadOpen, setUploadOpen] = useState(false);
  const [file, setFile] = useState<File | null>(null);
  const [progress, setProgress] = useState(0);
  const [uploading, setUploading] = useState(false);
  const [editing, setEditing] = useState<AppVersionRow | null>(null);
  const [saving, setSaving] = useState(false);
  const [uploadForm] = Form.useForm<UploadForm>();
  const [editForm] = Form.useForm<EditForm>();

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

  const openUpload = () => {
    setFile(null);
    setProgress(0);
    setUploadOpen(true);
  };

  const submitUpload = async () => {
    const values = await uploadForm.validateFields();
    if (!file) {
      message.error('请选择安装包文件');
      return;
    }
    const form = new FormData();
    form.append('file', file);
    if (values.package_name) form.append('package_name', values.package_name);
    form.append('platform', values.platform);
    form.append('version', values.version);
    if (values.version_code !== undefined && values.version_code !== null && String(values.version_code) !== '')
      form.append('version_code', String(values.version_code));
    if (values.min_version) form.append('min_version', values.min_version);
    if (values.changelog) form.append('changelog', values.changelog);
    if (values.force_update) form.append('force_update', 'true');
    if (values.is_published) form.append('is_published', 'true');
    setUploading(true);
    setProgress(0);
    try {
      await uploadAppVersion(form, setProgress);
      message.success('上传成功');
      setUploadOpen(false);
      void load();
    } catch (err) {
      message.error(errorText(err, '上传失败'));
    } finally {
      setUploading(false);
    }
  };

  const openEdit = (r: AppVersionRow) => {
    setEditing(r);
  };

  const submitEdit = async () => {
    if (!editing) return;
    const v = await editForm.validateFields();
    setSaving(true);
    try {
      await updateAppVersion(editing.id, {
        package_name: v.package_name ?? '',
        platform: v.platform,
        version: v.version,
        version_code: Number(v.version_code ?? 0) || 0,
        min_version: v.min_version ?? '',
        download_url: v.download_url ?? '',
        file_name: v.file_name ?? '',
        file_size: Number(v.file_size ?? 0) || 0,
        changelog: v.changelog ?? '',
        force_update: Boolean(v.force_update),
        is_published: Boolean(v.is_published),
        build_date: v.build_date ?? '',
      });
      message.success('已更新');
      setEditing(null);
      void load();
    } catch (err) {
      message.error(errorText(err, '更新失败'));
    } finally {
      setSaving(false);
    }
  };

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

  const columns: ColumnsType<AppVersionRow> = [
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
            <Typography.Paragraph ellipsis={{ rows: 2 }} style={{ margin: 0 }}>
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
          onClick={() => togglePublish(r)}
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
          <Button type="link" size="small" onClick={() => openEdit(r)}>
            编辑
          </Button>
          <Button type="link" size="small" danger onClick={() => remove(r)}>
            删除
          </Button>
        </Space>
      ),
    },
  ];

  const channelOptions = CHANNELS.map((c) => ({ value: c.value, label: c.label }));
  const onChannelPick = (form: typeof uploadForm) => (v: string) => {
    const preset = CHANNELS.find((c) => c.value === v)?.platform;
    if (preset) form.setFieldsValue({ platform: preset });
  };

  const commonFields = (form: typeof uploadForm, publishLabel: string) => (
    <>
      <Form.Item label="平台" name="platform" rules={[{ required: true }]}>
        <Select options={PLATFORMS} />
      </Form.Item>
      <Form.Item label="版本号" name="version" rules={[{ required: true, message: '如 1.1.4' }]}>
        <Input placeholder="1.1.4" />
      </Form.Item>
      <Form.Item label="versionCode" name="version_code">
        {form === uploadForm ? (
          <Input placeholder="可留空 (自动从版本号推算)" />
        ) : (
          <InputNumber style={{ width: '100%' }} placeholder="可留空 (自动从版本号推算)" />
        )}
      </Form.Item>
      <Form.Item label="最低兼容版本 (低于此版本强制更新)" name="min_version">
        <Input placeholder="0.0.0" />
      </Form.Item>
      <Form.Item label="更新日志" name="changelog">
        <Input.TextArea rows={4} placeholder="支持多行, 客户端会原样展示" />
      </Form.Item>
      <Space size="large">
        <Form.Item label="强制更新" name="force_update" valuePropName="checked">
          <Switch />
        </Form.Item>
        <Form.Item label={publishLabel} name="is_published" valuePropName="checked">
          <Switch />
        </Form.Item>
      </Space>
    </>
  );

  const uploadList: UploadFile[] = file ? [{ uid: '1', name: file.name, status: 'done' }] : [];

  return (
    <div className="tq-app-versions">
      <Typography.Title level={4}>
        <RocketOutlined /> 发版管理
      </Typography.Title>
      <Typography.Paragraph type="secondary">
        上传新版安装包 (APK / IPA / EXE / HAP), 客户端启动时自动检查是否需要更新
      </Typography.Paragraph>
      <Space style={{ marginBottom: 12 }} wrap>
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
        <Button type="primary" onClick={openUpload}>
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
      <Modal
        title="上传新版本"
        width={620}
        open={uploadOpen}
        maskClosable={false}
        closable={!uploading}
        okText={uploading ? `上传中 ${progress}%` : '上传并发布'}
        confirmLoading={uploading}
        cancelButtonProps={{ disabled: uploading }}
        onOk={() => void submitUpload()}
        onCancel={() => !uploading && setUploadOpen(false)}
        destroyOnClose
      >
        <Form
          form={uploadForm}
          layout="vertical"
          preserve={false}
          initialValues={{ package_name: 'com.morvel.standalone', platform: 'android', min_version: '0.0.0', is_published: true }}
        >
          <Form.Item
            label="发布频道 (package_name)"
            name="package_name"
            rules={[{ required: true, message: '请选择产品频道' }]}
            extra="同一频道 + 平台下发布的最新版本会推送给该产品的客户端"
          >
            <Select options={channelOptions} onChange={onChannelPick(uploadForm)} />
          </Form.Item>
          <Form.Item label="安装包文件">
            <Upload.Dragger
              accept={ACCEPT}
              maxCount={1}
              fileList={uploadList}
              beforeUpload={(f) => {
                setFile(f);
                return false;
              }}
              onRemove={() => setFile(null)}
            >
              <p className="ant-upload-drag-icon">
                <InboxOutlined />
              </p>
              <p>点击或拖拽文件到此处上传</p>
              <p className="ant-upload-hint">支持 APK / IPA / EXE / HAP / WGT, 单文件最大 200 MB 建议</p>
            </Upload.Dragger>
          </Form.Item>
          {commonFields(uploadForm, '立即发布')}
        </Form>
        {uploading || progress > 0 ? <Progress percent={progress} /> : null}
      </Modal>
      <Modal
        title={editing ? `编辑版本: ${editing.platform} v${editing.version}` : ''}
        width={620}
        open={editing !== null}
        okText="保存"
        confirmLoading={saving}
        onOk={() => void submitEdit()}
        onCancel={() => setEditing(null)}
        destroyOnClose
      >
        {editing ? (
          <Form
            form={editForm}
            layout="vertical"
            preserve={false}
            initialValues={{
              package_name: editing.package_name,
              platform: editing.platform,
              version: editing.version,
              version_code: editing.version_code,
              min_version: editing.min_version,
              download_url: editing.download_url,
              file_name: editing.file_name,
              file_size: editing.file_size,
              changelog: editing.changelog,
              build_date: editing.build_date,
              force_update: editing.force_update === 1,
              is_published: editing.is_published === 1,
            }}
          >
            <Form.Item label="发布频道 (package_name)" name="package_name">
              <Select options={channelOptions} onChange={onChannelPick(editForm)} />
            </Form.Item>
            {commonFields(editForm, '发布')}
            <Form.Item label="下载链接 (相对路径或绝对 URL)" name="download_url">
              <Input placeholder="/uploads/apk/android/xxx.apk" />
            </Form.Item>
            <Form.Item label="文件名" name="file_name">
              <Input />
            </Form.Item>
            <Form.Item label="文件大小 (字节)" name="file_size">
              <InputNumber style={{ width: '100%' }} />
            </Form.Item>
            <Form.Item label="构建日期" name="build_date">
              <Input placeholder="2026-05-07" />
            </Form.Item>
          </Form>
        ) : null}
      </Modal>
    </div>
  );
}

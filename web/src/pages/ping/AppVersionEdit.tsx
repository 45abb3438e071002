import { useState } from 'react';
import { App, Form, Input, InputNumber, Modal } from 'antd';
import { errorText } from '../../api/errors';
import { updateAppVersion } from '../../api/platform';
import { channelPicker, VersionFields, type EditForm } from './AppVersionFields';
import type { AppVersionRow } from './appVersionLogic';

/** The edit dialog: every field of a release, the package's place and size included. */
export function useAppVersionEdit(onSaved: () => void) {
  const { message } = App.useApp();
  const [editing, setEditing] = useState<AppVersionRow | null>(null);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<EditForm>();

  const submit = async () => {
    if (!editing) return;
    const v = await form.validateFields();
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
      onSaved();
    } catch (err) {
      message.error(errorText(err, '更新失败'));
    } finally {
      setSaving(false);
    }
  };

  const dialog = (
    <Modal
      title={editing ? `编辑版本: ${editing.platform} v${editing.version}` : ''}
      width={620}
      open={editing !== null}
      okText="保存"
      confirmLoading={saving}
      onOk={() => void submit()}
      onCancel={() => setEditing(null)}
      destroyOnClose
    >
      {editing ? (
        <Form
          form={form}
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
            {channelPicker(form)}
          </Form.Item>
          <VersionFields numericCode publishLabel="发布" />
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
  );

  return { edit: setEditing, dialog };
}

import { App, Button, Card, Form, Modal, Popconfirm, Space, Table, Typography, type FormInstance } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import type { Envelope } from '../api/envelope';
import { errorText } from '../api/errors';
import { rowsOf } from './usePagedList';

/** What a row's delete asks before it deletes. */
export type RemoveConfirm = string | { title: string; description: string };

/**
 * One unpaged list with a form dialog that creates and edits its rows: which columns it shows, which
 * boxes its form has and which requests read, save and delete are all given as data.
 */
export interface ListFormConfig<T extends { id: string }, F extends object> {
  title: string;
  /** Where the title stands: a heading above the table (default) or the card's own head. */
  heading?: 'title' | 'card';
  /** The text of the add button; without it the page adds nothing. */
  addText?: string;
  /** Shown between the heading and the table. */
  intro?: ReactNode;
  columns: ColumnsType<T>;
  tableSize?: 'middle';
  actions: {
    /** False: the rows can be deleted but not edited. */
    edit?: boolean;
    confirm: (row: T) => RemoveConfirm;
    /** Links of the page's own beside edit and delete. */
    extra?: (row: T) => ReactNode;
    /** Link size: small links (default) or plain ones; and the gap between them (default: small
     * for small links, none for plain ones). */
    size?: 'small' | 'plain';
    gap?: 0 | 'small';
    width?: number;
  };
  list: () => Promise<Envelope<T[] | null>>;
  /** Saves the form: creates a row when `editing` is null, else updates it. */
  save: (editing: T | null, values: F) => Promise<unknown>;
  remove: (id: string) => Promise<unknown>;
  /** What the form shows for a new row (`rows`: the list as shown) or for the row being edited. */
  formValues: (row: T | null, rows: T[]) => Partial<F>;
  fields: (editing: T | null, form: FormInstance<F>) => ReactNode;
  dialogTitle: (editing: T | null) => string;
  /** The toasts of a save; null: none (the page shows the result itself through `saved`). */
  savedText?: { created: string; updated: string } | null;
  /** What a failed save says when the server says nothing. */
  saveFailText?: string;
  /** Reads the list again after a failed save too (a save of several requests may have done part). */
  reloadOnSaveError?: boolean;
  /** Called with what the save answered, after the dialog closed. */
  saved?: (answer: unknown) => void;
  /** The dialog drops its form when it closes (a form with secrets); otherwise it keeps it mounted. */
  destroyForm?: boolean;
  formInitial?: Partial<F>;
}

const SAVED_TEXT = { created: '创建成功', updated: '更新成功' };

/** The list-and-form page of `config`; `children` (further dialogs of the page) go into its card. */
export default function ListFormPage<T extends { id: string }, F extends object>({
  config,
  children,
}: {
  config: ListFormConfig<T, F>;
  children?: ReactNode;
}) {
  const { message } = App.useApp();
  const [rows, setRows] = useState<T[]>([]);
  const [loading, setLoading] = useState(false);
  const [editing, setEditing] = useState<T | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<F>();
  const { list, actions } = config;

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setRows(rowsOf((await list()).data));
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [list, message]);

  useEffect(() => {
    void load();
  }, [load]);

  const openForm = (row: T | null) => {
    setEditing(row);
    form.resetFields();
    form.setFieldsValue(config.formValues(row, rows) as Parameters<typeof form.setFieldsValue>[0]);
    setOpen(true);
  };

  const save = async () => {
    let v: F;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      const answer = await config.save(editing, v);
      const texts = config.savedText === undefined ? SAVED_TEXT : config.savedText;
      if (texts) message.success(editing ? texts.updated : texts.created);
      setOpen(false);
      config.saved?.(answer);
      void load();
    } catch (err) {
      message.error(errorText(err, config.saveFailText ?? '保存失败'));
      if (config.reloadOnSaveError) void load();
    } finally {
      setSaving(false);
    }
  };

  const remove = async (row: T) => {
    try {
      await config.remove(row.id);
      message.success('删除成功');
      void load();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const small = actions.size !== 'plain';
  const linkSize = small ? 'small' : undefined;
  const columns: ColumnsType<T> = [
    ...config.columns,
    {
      title: '操作',
      key: 'op',
      width: actions.width,
      render: (_, row) => {
        const confirm = actions.confirm(row);
        return (
          <Space size={actions.gap ?? (small ? 'small' : 0)}>
            {actions.edit === false ? null : (
              <Button type="link" size={linkSize} onClick={() => openForm(row)}>
                编辑
              </Button>
            )}
            {actions.extra?.(row)}
            <Popconfirm
              title={typeof confirm === 'string' ? confirm : confirm.title}
              description={typeof confirm === 'string' ? undefined : confirm.description}
              onConfirm={() => remove(row)}
            >
              <Button type="link" size={linkSize} danger>
                删除
              </Button>
            </Popconfirm>
          </Space>
        );
      },
    },
  ];

  const addButton = config.addText ? (
    <Button type="primary" onClick={() => openForm(null)}>
      {config.addText}
    </Button>
  ) : null;
  const inCardHead = config.heading === 'card';

  return (
    <Card title={inCardHead ? config.title : undefined} extra={inCardHead ? addButton : undefined}>
      {inCardHead ? null : (
        <Space className="tq-page-head">
          <Typography.Title level={4}>
            {config.title}
          </Typography.Title>
          {addButton}
        </Space>
      )}
      {config.intro}
      <Table<T> rowKey="id" size={config.tableSize} columns={columns} dataSource={rows} loading={loading} pagination={false} />
      <Modal
        open={open}
        title={config.dialogTitle(editing)}
        onCancel={() => setOpen(false)}
        onOk={save}
        confirmLoading={saving}
        forceRender={!config.destroyForm}
        destroyOnClose={config.destroyForm}
      >
        <Form form={form} layout="vertical" preserve={!config.destroyForm} initialValues={config.formInitial}>
          {config.fields(editing, form)}
        </Form>
      </Modal>
      {children}
    </Card>
  );
}

import { Button, Card, Space, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useState } from 'react';
import { listDocuments, type DocHeader } from '../../api/document';
import SearchBox from '../../components/SearchBox';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { formatMoney, formatQty } from '../../utils/format';
import DocActions from './DocActions';
import DocumentDetail from './DocumentDetail';
import DocumentEditor from './DocumentEditor';
import { docListQuery, STATUS_TAG_COLORS, statusLabel, typeLabel } from './docLogic';
import { useDocOptions } from './useDocOptions';

export interface DocumentFormProps {
  docType: string;
  title: string;
}

/** The page of one document type: its list, and the paper form to write or change one. */
export default function DocumentForm({ docType, title }: DocumentFormProps) {
  const list = usePagedList((q) => listDocuments(docListQuery(q, docType, [docType])), '加载失败', [docType]);
  const { warehouses, settings } = useDocOptions();
  const [editor, setEditor] = useState<{ docNo: string | null } | null>(null);
  const [detail, setDetail] = useState<string | null>(null);

  const columns: ColumnsType<DocHeader> = [
    { title: '单据编号', dataIndex: 'doc_no' },
    { title: '日期', dataIndex: 'doc_date', sorter: (a, b) => String(a.doc_date).localeCompare(String(b.doc_date)) },
    { title: '往来单位', dataIndex: 'partner_name', render: orDash },
    { title: '数量', dataIndex: 'total_qty', render: formatQty, sorter: (a, b) => Number(a.total_qty) - Number(b.total_qty) },
    {
      title: '金额',
      dataIndex: 'total_amount',
      sorter: (a, b) => Number(a.total_amount) - Number(b.total_amount),
      render: formatMoney,
    },
    {
      title: '状态',
      dataIndex: 'status',
      render: (s) => <Tag color={STATUS_TAG_COLORS[Number(s)]}>{statusLabel(s)}</Tag>,
    },
    {
      title: '操作',
      key: 'op',
      render: (_, row) => (
        <DocActions
          row={row}
          onDetail={() => setDetail(row.doc_no)}
          onEdit={() => setEditor({ docNo: row.doc_no })}
          onChanged={() => void list.reload()}
          unauditConfirm="反审核后可重新编辑该单据，确认?"
        />
      ),
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head" wrap>
        <Typography.Title level={4}>
          {title}
        </Typography.Title>
        <Space wrap>
          <SearchBox placeholder="搜索" onSearch={list.setKeyword} />
          <Button type="primary" onClick={() => setEditor({ docNo: null })}>
            新建{typeLabel(docType)}
          </Button>
        </Space>
      </Space>
      <Table<DocHeader>
        rowKey="doc_no"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        locale={list.locale}
        pagination={list.pagination}
      />
      <DocumentEditor
        open={!!editor}
        docType={docType}
        docNo={editor?.docNo ?? null}
        settings={settings}
        warehouses={warehouses}
        onClose={() => setEditor(null)}
        onSaved={() => {
          setEditor(null);
          void list.reload();
        }}
      />
      <DocumentDetail docNo={detail} onClose={() => setDetail(null)} />
    </Card>
  );
}

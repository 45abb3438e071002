import { App, Button, Card, Select, Space, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useState } from 'react';
import { listDocuments, type DocHeader } from '../../api/document';
import { errorText } from '../../api/errors';
import { exportDocumentList } from '../../api/transfer';
import SearchBox from '../../components/SearchBox';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { formatMoney, formatQty } from '../../utils/format';
import DocActions from './DocActions';
import DocumentDetail from './DocumentDetail';
import { docListFilter, docListQuery, STATUS_TAG_COLORS, statusLabel, typeLabel } from './docLogic';

export interface DocumentListProps {
  docTypes: string[];
  title: string;
}

/** All documents of an area (purchase or sales), with a type filter and no create or edit. */
export default function DocumentList({ docTypes, title }: DocumentListProps) {
  const { message } = App.useApp();
  const [chosen, setChosen] = useState<string | undefined>(undefined);
  const typesKey = docTypes.join(',');
  const list = usePagedList((q) => listDocuments(docListQuery(q, chosen, docTypes)), '加载失败', [chosen, typesKey]);
  const [detail, setDetail] = useState<string | null>(null);

  const columns: ColumnsType<DocHeader> = [
    { title: '单据编号', dataIndex: 'doc_no' },
    { title: '类型', dataIndex: 'doc_type', render: typeLabel },
    { title: '日期', dataIndex: 'doc_date' },
    { title: '往来单位', dataIndex: 'partner_name', render: orDash },
    { title: '数量', dataIndex: 'total_qty', render: formatQty },
    { title: '金额', dataIndex: 'total_amount', render: formatMoney },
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
          onChanged={() => void list.reload()}
          unauditConfirm="反审核后可在各业务页面重新编辑，确认?"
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
          <Select
            allowClear
            placeholder="筛选类型"
            style={{ width: 140 }}
            value={chosen}
            options={docTypes.map((t) => ({ value: t, label: typeLabel(t) }))}
            onChange={(v) => {
              setChosen(v);
              list.resetPage();
            }}
          />
          <SearchBox placeholder="搜索" onSearch={list.setKeyword} />
          <Button
            onClick={() =>
              exportDocumentList(docListFilter(list.query.keyword, chosen, docTypes))
                .then(() => message.success('导出成功'))
                .catch((err) => message.error(errorText(err, '导出失败')))
            }
          >
            导出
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
      <DocumentDetail docNo={detail} onClose={() => setDetail(null)} />
    </Card>
  );
}

import type {
  CreateUserBody,
  MyTenant,
  MyTenantBody,
  Permission,
  Role,
  RoleBody,
  UpdateUserBody,
  UserRow,
} from '../../api/identity';

// ---- permission tree ---------------------------------------------------------------------------------

/** Names of the catalogue's modules; a module not listed shows its own code. */
export const MODULE_LABELS: Record<string, string> = {
  system: '系统管理',
  goods: '商品档案',
  partner: '往来单位',
  purchase: '采购管理',
  sales: '销售管理',
  inventory: '库存管理',
  pos: 'POS 收银',
  member: '会员管理',
  finance: '财务管理',
  report: '报表中心',
  promotion: '促销管理',
  print: '打印管理',
  saas: '开放平台与通知',
};

export const moduleLabel = (module: string) => MODULE_LABELS[module] ?? (module || '其他');

/** Key of a module node; permission nodes are keyed by the permission's own id. */
export const moduleKey = (module: string) => `module:${module}`;

export interface PermLeaf {
  key: string;
  title: string;
  code: string;
}

export interface PermGroup {
  key: string;
  title: string;
  children: PermLeaf[];
}

/** The catalogue as one node per module (in the order the modules first appear) with its permissions. */
export function buildPermTree(perms: readonly Permission[]): PermGroup[] {
  const groups = new Map<string, PermGroup>();
  for (const p of perms) {
    const module = p.module ?? '';
    let g = groups.get(module);
    if (!g) {
      g = { key: moduleKey(module), title: moduleLabel(module), children: [] };
      groups.set(module, g);
    }
    g.children.push({ key: String(p.id), title: p.perm_name || p.perm_code, code: p.perm_code });
  }
  return [...groups.values()];
}

export type CheckState = 'all' | 'some' | 'none';

/** Whether a module's permissions are all, some or none of the checked ones. */
export function groupState(group: PermGroup, checked: ReadonlySet<string>): CheckState {
  const n = group.children.filter((c) => checked.has(c.key)).length;
  if (n === 0) return 'none';
  return n === group.children.length ? 'all' : 'some';
}

/**
 * The checked permissions after a click on a node: a module checks or clears all its permissions, a
 * permission only itself. Keys that are not permissions of the tree never enter the set.
 */
export function toggleNode(
  tree: readonly PermGroup[],
  checked: ReadonlySet<string>,
  key: string,
  on: boolean,
): Set<string> {
  const next = new Set(checked);
  const group = tree.find((g) => g.key === key);
  const keys = group ? group.children.map((c) => c.key) : tree.some((g) => g.children.some((c) => c.key === key)) ? [key] : [];
  for (const k of keys) {
    if (on) next.add(k);
    else next.delete(k);
  }
  return next;
}

/** The tree's checked and half-checked keys for the checked permissions. */
export function treeCheckedKeys(tree: readonly PermGroup[], checked: ReadonlySet<string>) {
  const out = { checked: [] as string[], halfChecked: [] as string[] };
  for (const g of tree) {
    const state = groupState(g, checked);
    if (state === 'all') out.checked.push(g.key);
    else if (state === 'some') out.halfChecked.push(g.key);
    for (const c of g.children) if (checked.has(c.key)) out.checked.push(c.key);
  }
  return out;
}

/** Every permission of the tree. */
export const allPermKeys = (tree: readonly PermGroup[]) => new Set(tree.flatMap((g) => g.children.map((c) => c.key)));

/**
 * What the role's permissions are set to: the checked permissions of the catalogue, in catalogue
 * order. Permissions the role holds but the tenant may not assign (hidden from the catalogue) are
 * left out: the server refuses a list that names them.
 */
export function permIdsToSave(perms: readonly Permission[], checked: ReadonlySet<string>): string[] {
  return perms.map((p) => String(p.id)).filter((id) => checked.has(id));
}

/** The role's held permissions that the catalogue does not show (platform-level ones). */
export function hiddenHeld(perms: readonly Permission[], held: readonly string[]): string[] {
  const shown = new Set(perms.map((p) => String(p.id)));
  return held.filter((id) => !shown.has(id));
}

// ---- roles -------------------------------------------------------------------------------------------

export const DATA_SCOPES = [
  { value: 'ALL', label: '全部数据' },
  { value: 'STORE', label: '本门店' },
  { value: 'SELF', label: '仅本人' },
];

export const dataScopeLabel = (v: string | undefined) => DATA_SCOPES.find((s) => s.value === v)?.label ?? (v || '-');

export interface RoleFormValues {
  role_name: string;
  role_code?: string;
  data_scope?: string;
  remark?: string;
}

/**
 * The body of a role save. The server replaces the remark with whatever is sent (empty clears it), so
 * the form's remark always travels; the code is only sent when creating (it never changes).
 */
export function roleBody(v: RoleFormValues, creating: boolean): RoleBody {
  const body: RoleBody = {
    role_name: (v.role_name ?? '').trim(),
    data_scope: v.data_scope || 'SELF',
    remark: (v.remark ?? '').trim(),
  };
  if (creating) body.role_code = (v.role_code ?? '').trim();
  return body;
}

export const roleFormValues = (r: Role | null): RoleFormValues =>
  r
    ? { role_name: r.role_name, role_code: r.role_code, data_scope: r.data_scope || 'SELF', remark: r.remark ?? '' }
    : { role_name: '', role_code: '', data_scope: 'SELF', remark: '' };

// ---- users -------------------------------------------------------------------------------------------

export interface UserFormValues {
  username?: string;
  password?: string;
  real_name?: string;
  mobile?: string;
  email?: string;
  enabled?: boolean;
  role_ids?: string[];
}

export const userFormValues = (u: UserRow | null): UserFormValues =>
  u
    ? {
        username: u.username,
        real_name: u.real_name ?? '',
        mobile: u.phone ?? '',
        email: u.email ?? '',
        enabled: Number(u.status) === 1,
        role_ids: (u.roles ?? []).map((r) => String(r.id)),
      }
    : { username: '', password: '', real_name: '', mobile: '', email: '', enabled: true, role_ids: [] };

const text = (s: string | undefined) => (s ?? '').trim();

export function createUserBody(v: UserFormValues): CreateUserBody {
  return {
    username: text(v.username),
    password: v.password ?? '',
    real_name: text(v.real_name),
    mobile: text(v.mobile),
    email: text(v.email),
  };
}

/** The update always carries the three contact fields: the server clears any it does not get. */
export function updateUserBody(v: UserFormValues): UpdateUserBody {
  return {
    real_name: text(v.real_name),
    mobile: text(v.mobile),
    email: text(v.email),
    status: v.enabled === false ? 0 : 1,
  };
}

export const sameIds = (a: readonly string[], b: readonly string[]) => {
  const sa = new Set(a);
  return sa.size === new Set(b).size && b.every((x) => sa.has(x));
};

/** Thrown when a new user was stored but the roles were not given: the page goes on editing that user. */
export class RolesNotAssigned extends Error {
  constructor(
    readonly userId: string,
    readonly cause: unknown,
  ) {
    super(cause instanceof Error && cause.message ? cause.message : '角色分配失败');
    this.name = 'RolesNotAssigned';
  }
}

export interface UserCalls {
  create: (body: CreateUserBody) => Promise<{ data: { id: string } }>;
  update: (id: string, body: UpdateUserBody) => Promise<unknown>;
  assignRoles: (id: string, roleIds: string[]) => Promise<unknown>;
}

/**
 * Saves the user form: the user row first, then the roles when they are to be set (always for a new
 * user that was given roles, for an existing user only when they changed and the roles can be edited).
 * Returns the user's id.
 */
export async function saveUser(
  editing: UserRow | null,
  v: UserFormValues,
  calls: UserCalls,
  { rolesEditable = true } = {},
): Promise<string> {
  const roleIds = v.role_ids ?? [];
  if (!editing) {
    const res = await calls.create(createUserBody(v));
    const id = String(res.data?.id ?? '');
    if (rolesEditable && roleIds.length > 0) {
      try {
        await calls.assignRoles(id, roleIds);
      } catch (err) {
        throw new RolesNotAssigned(id, err);
      }
    }
    return id;
  }
  await calls.update(editing.id, updateUserBody(v));
  const before = (editing.roles ?? []).map((r) => String(r.id));
  if (rolesEditable && !sameIds(before, roleIds)) await calls.assignRoles(editing.id, roleIds);
  return editing.id;
}

/** A user row as the page knows it right after it created the user. */
export function createdRow(id: string, v: UserFormValues): UserRow {
  return {
    id,
    username: text(v.username),
    real_name: text(v.real_name),
    phone: text(v.mobile),
    email: text(v.email),
    status: 1,
    last_login: '',
    created_at: '',
    roles: [],
  };
}

/** A password's length as the server counts it: in characters. */
export const charCount = (s: string) => [...s].length;

// ---- audit log ---------------------------------------------------------------------------------------

export const AUDIT_ACTIONS: Record<string, string> = { CREATE: '新增', UPDATE: '修改', DELETE: '删除' };

/**
 * The keyword to search the audit log with. The log stores the action as CREATE, UPDATE or DELETE
 * while the page shows 新增, 修改 and 删除, so a search for a shown word searches its stored form.
 */
export function auditKeyword(input: string): string {
  const k = input.trim();
  const hit = Object.entries(AUDIT_ACTIONS).find(([, label]) => label === k);
  return hit ? hit[0] : k;
}

// ---- own tenant --------------------------------------------------------------------------------------

export type TenantFormValues = MyTenantBody;

export const tenantFormValues = (t: MyTenant | null): TenantFormValues => ({
  tenant_name: t?.tenant_name ?? '',
  contact_name: t?.contact_name ?? '',
  contact_mobile: t?.contact_mobile ?? '',
  billing_email: t?.billing_email ?? '',
});

/** The tenant save: every contact field travels, since the server clears the ones left out. */
export const tenantBody = (v: TenantFormValues): MyTenantBody => ({
  tenant_name: text(v.tenant_name),
  contact_name: text(v.contact_name),
  contact_mobile: text(v.contact_mobile),
  billing_email: text(v.billing_email),
});

export const TENANT_STATUS: Record<number, { label: string; color: string }> = {
  0: { label: '待审核', color: 'orange' },
  1: { label: '正常', color: 'green' },
};

export const tenantStatus = (s: number) => TENANT_STATUS[Number(s)] ?? { label: '已停用', color: 'red' };

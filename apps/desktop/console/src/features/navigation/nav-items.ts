// What the navigation offers, and to whom. Scopes only decide what is shown;
// every route is open to any signed-in user.

export interface NavItem {
  path: string;
  key: string;
  title: string;
  scopes?: string[];
}

export interface NavSection {
  key: string;
  title: string;
  scopes?: string[];
  items: NavItem[];
}

export interface NavGroup {
  key: string;
  label: string;
  scopes?: string[];
  placement: 'main' | 'foot';
  sections: NavSection[];
}

const CODE_READ = 'pontal:code:read';
const OPEN_PLATFORM = 'pontal:openplatform:manage';

const flat = (items: NavItem[]): NavSection[] => [{ key: 'all', title: '', items }];

export const NAV_GROUPS: NavGroup[] = [
  {
    key: 'dashboard',
    label: '总览',
    scopes: [CODE_READ],
    placement: 'main',
    sections: flat([{ path: '/dashboard', key: 'dashboard', title: '总览' }]),
  },
  {
    key: 'code',
    label: '赋码',
    scopes: [CODE_READ, 'pontal:code:create'],
    placement: 'main',
    sections: flat([
      { path: '/issue', key: 'issue', title: '发码' },
      { path: '/code-library', key: 'codeLibrary', title: '码库', scopes: [CODE_READ] },
      { path: '/binding', key: 'binding', title: '关联绑定' },
      { path: '/serialization', key: 'serialization', title: '序列化与包装' },
      { path: '/trace', key: 'trace', title: '追溯' },
      { path: '/antiforgery', key: 'antiforgery', title: '防伪验证', scopes: [CODE_READ] },
    ]),
  },
  {
    key: 'cdp',
    label: '画像',
    scopes: ['pontal:profile:read'],
    placement: 'main',
    sections: flat([
      { path: '/profiles', key: 'profiles', title: '消费者画像' },
      { path: '/segments', key: 'segments', title: '人群分群' },
      { path: '/receipts', key: 'receipts', title: '小票审核' },
    ]),
  },
  {
    key: 'campaign',
    label: '营销',
    scopes: ['pontal:campaign:read'],
    placement: 'main',
    sections: flat([
      { path: '/campaigns', key: 'campaigns', title: '营销活动' },
      { path: '/playbooks', key: 'playbooks', title: '运营剧本' },
      { path: '/round-trip', key: 'roundTrip', title: '复购码' },
      { path: '/loyalty', key: 'loyalty', title: '会员积分' },
      { path: '/promoters', key: 'promoters', title: '推广员' },
    ]),
  },
  {
    key: 'experience',
    label: '体验',
    placement: 'main',
    sections: flat([
      { path: '/experiences', key: 'experiences', title: '落地页', scopes: ['pontal:experience:read'] },
      { path: '/routing', key: 'routing', title: '扫码路由', scopes: ['pontal:routing:read'] },
      { path: '/access-control', key: 'accessControl', title: '访问规则', scopes: ['pontal:accesscontrol:read'] },
    ]),
  },
  {
    key: 'agent',
    label: 'AI',
    scopes: ['pontal:agent:act'],
    placement: 'foot',
    sections: flat([{ path: '/agent', key: 'agent', title: 'AI 助手' }]),
  },
  {
    key: 'settings',
    label: '设置',
    placement: 'foot',
    sections: [
      {
        key: 'openPlatform',
        title: '开放平台',
        scopes: [OPEN_PLATFORM],
        items: [
          { path: '/devportal', key: 'devportal', title: '开发者门户', scopes: [OPEN_PLATFORM] },
          { path: '/integrations', key: 'integrations', title: '集成', scopes: [OPEN_PLATFORM] },
          { path: '/credentials', key: 'credentials', title: '平台凭证', scopes: [OPEN_PLATFORM] },
        ],
      },
      {
        key: 'domainsAndEnterprise',
        title: '域名与企业',
        items: [
          { path: '/domains', key: 'domains', title: '域名', scopes: ['pontal:domain:manage'] },
          { path: '/members', key: 'members', title: '成员与角色' },
        ],
      },
      {
        key: 'compliance',
        title: '合规',
        scopes: [CODE_READ],
        items: [{ path: '/compliance', key: 'compliance', title: '退订合规', scopes: [CODE_READ] }],
      },
    ],
  },
];

/** Pages that are reached by link only, not from the navigation. */
export const EXTRA_PAGES: NavItem[] = [{ path: '/codes/:token', key: 'codeDetail', title: '码详情' }];

const allowed = (required: string[] | undefined, held: ReadonlySet<string>) =>
  !required || required.length === 0 || required.some((s) => held.has(s));

/** The groups, sections and items that a user holding `scopes` sees; emptied groups are dropped. */
export function visibleNavigation(scopes: readonly string[]): NavGroup[] {
  const held = new Set(scopes);
  const result: NavGroup[] = [];
  for (const group of NAV_GROUPS) {
    if (!allowed(group.scopes, held)) continue;
    const sections = group.sections
      .filter((section) => allowed(section.scopes, held))
      .map((section) => ({ ...section, items: section.items.filter((item) => allowed(item.scopes, held)) }))
      .filter((section) => section.items.length > 0);
    if (sections.length > 0) result.push({ ...group, sections });
  }
  return result;
}

export const ALL_PAGES: NavItem[] = [...NAV_GROUPS.flatMap((g) => g.sections.flatMap((s) => s.items)), ...EXTRA_PAGES];

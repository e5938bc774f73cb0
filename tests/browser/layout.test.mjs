// The grid, the breakpoints and the style rules the scripts rely on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { localDate, seed, useBrowser } from './harness.mjs';

const { open } = useBrowser();

function measure(page) {
  return page.evaluate(() => {
    const css = (selector) => getComputedStyle(document.querySelector(selector));
    // The "Shared lists" dialog's new-list form is drawn by its own module; a stand-in carries the class.
    let form = document.querySelector('.shared-create');
    if (!form) {
      form = document.createElement('form');
      form.className = 'shared-create';
      form.append(document.createElement('label'), document.createElement('label'), document.createElement('button'));
      document.body.append(form);
    }
    const columns = css('body').gridTemplateColumns.split(' ');
    return {
      sidebar: columns[0],
      columns: columns.length,
      mainPadding: css('main').padding,
      wrap: css('.top').flexWrap,
      detailPadding: css('#detail').padding,
      brandFont: css('.brand').fontSize,
      brandPadding: css('.brand').padding,
      brandGap: css('.brand').gap,
      logo: css('.brand .kv-logo').width,
      version: css('.kv-version').display,
      search: css('#search').width,
      sharedForm: getComputedStyle(form).gridTemplateColumns.split(' ').length,
    };
  });
}

const wide = { sidebar: '245px', columns: 2, mainPadding: '35px 40px', wrap: 'nowrap', detailPadding: '24px', brandFont: '23px',
  brandPadding: '0px 10px 24px', brandGap: '7px', logo: '34px', version: 'block', search: '180px', sharedForm: 3 };
const narrow = { ...wide, sidebar: '190px', mainPadding: '22px', wrap: 'wrap', detailPadding: '18px', brandFont: '20px',
  brandPadding: '0px 3px 24px', brandGap: '6px', logo: '29px', version: 'none' };

test('the breakpoints switch at 1100, 850 and 700 pixels', async () => {
  const app = await open({ width: 1101, height: 760 });
  const { page } = app;
  const cases = [
    [1101, wide],
    [1100, narrow],
    [851, narrow],
    [850, { ...narrow, search: '150px' }],
    [701, { ...narrow, search: '150px' }],
    [700, { ...narrow, search: '150px', sharedForm: 1 }],
  ];
  for (const [width, expected] of cases) {
    await page.setViewportSize({ width, height: 760 });
    assert.deepEqual(await measure(page), expected, `${width} px`);
  }
  await app.close();
});

test('the detail panel adds a third column and closing it returns to two', async () => {
  const app = await open({ width: 1000, height: 700 });
  const { page, backend } = app;
  await seed(backend, 'task', { title: 'Open me', myDay: localDate() });
  await page.reload();
  await page.waitForFunction(() => state !== null);
  const columns = () => page.evaluate(() => getComputedStyle(document.body).gridTemplateColumns);
  assert.equal(await columns(), '190px 810px');
  await page.click('#tasks .taskbody');
  assert.equal(await columns(), '190px 500px 310px');
  const box = await page.$eval('#detail', (d) => { const r = d.getBoundingClientRect(); return [r.left, r.width, r.height]; });
  assert.deepEqual(box, [690, 310, 700]);
  await page.setViewportSize({ width: 1300, height: 700 });
  assert.equal(await columns(), '245px 715px 340px');
  await page.click('#detail [data-close="detail"]');
  assert.equal(await columns(), '245px 1055px');
  await app.close();
});

test('hidden wins over display rules; the columns scroll on their own; long names wrap', async () => {
  const app = await open({ width: 1200, height: 500 });
  const { page, backend } = app;
  await seed(backend, 'list', { title: 'x'.repeat(120) }, 'long');
  for (let i = 0; i < 30; i += 1) await seed(backend, 'task', { title: `Row ${i}`, list: 'long' });
  await page.reload();
  await page.waitForFunction(() => state !== null);
  await page.click('#lists button[data-key="long"]');
  const facts = await page.evaluate(() => {
    const add = document.getElementById('add');
    add.hidden = true;
    const hiddenDisplay = getComputedStyle(add).display;
    add.hidden = false;
    const sidebar = document.querySelector('.sidebar');
    const main = document.querySelector('main');
    const button = document.querySelector('#lists button');
    return {
      hiddenDisplay,
      shownDisplay: getComputedStyle(add).display,
      bodyHeight: document.body.getBoundingClientRect().height,
      mainScrolls: main.scrollHeight > main.clientHeight && getComputedStyle(main).overflowY === 'auto',
      documentScrolls: document.scrollingElement.scrollHeight > window.innerHeight,
      sidebarOverflowX: sidebar.scrollWidth > sidebar.clientWidth,
      buttonWidth: button.getBoundingClientRect().width <= sidebar.clientWidth,
      heading: document.getElementById('heading').getBoundingClientRect().right <= main.getBoundingClientRect().right,
    };
  });
  assert.deepEqual(facts, {
    hiddenDisplay: 'none', shownDisplay: 'flex', bodyHeight: 500, mainScrolls: true, documentScrolls: false,
    sidebarOverflowX: false, buttonWidth: true, heading: true,
  });
  assert.deepEqual(app.cspViolations, []);
  await app.close();
});

test('the sidebar buttons that announce a dialog: "Shared lists" and About, not Settings', async () => {
  const app = await open();
  const announced = await app.page.evaluate(() =>
    ['sharedButton', 'settings', 'aboutButton'].map((id) => [id, document.getElementById(id).getAttribute('aria-haspopup')]));
  assert.deepEqual(announced, [['sharedButton', 'dialog'], ['settings', null], ['aboutButton', 'dialog']]);
  await app.close();
});

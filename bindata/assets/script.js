/* Velmoria report page charts and the form's Tab key. Needs Chart.js 1.0.2
   and Underscore.js 1.8.3, loaded by the page before this file. */

var chart; // the chart drawn last

/* Palette: series or segment n takes entry n % 12. */
var colourRGB = [
  [151, 187, 205], [220, 220, 220], [70, 191, 189], [255, 76, 45],
  [105, 101, 111], [154, 179, 105], [253, 199, 0], [148, 159, 177],
  [211, 191, 178], [143, 50, 52], [183, 190, 219], [228, 139, 23]
];

var shortDayNames = ["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"];

/* Draws the chart of `result` ({type, data}) in the canvas "chart". */
function renderChart(result) {
  Chart.defaults.global.responsive = false;
  Chart.defaults.global.pointHitDetectionRadius = 1;

  // Only chart types look up the canvas: pages of other types have none.
  if (result.type === "ratio") {
    renderDoughnutChart(chartContext(), result.data);
  } else if (result.type === "progress") {
    renderLineChart(chartContext(), result.data);
  } else if (result.type === "bar") {
    renderBarChart(chartContext(), result.data, document.getElementById("chart-legend"));
  } else {
    console.log("Unhandled type: " + result.type);
  }
}

function chartContext() {
  return document.getElementById("chart").getContext("2d");
}

/* Line chart of a progress result: a time column, then one column per series. */
function renderLineChart(ctx, rawData) {
  // A result without rows has null lists.
  var columns = rawData.columns || [];
  var rows = rawData.rows || [];
  var dateColumn = _.first(columns);
  var seriesColumns = _.rest(columns);
  if (seriesColumns.length === 0) {
    return; // nothing to draw; the library cannot lay out an empty chart
  }

  var labels = _.map(rows, function(row) {
    return shortDate(new Date(row[dateColumn]));
  });

  var datasets = _.map(seriesColumns, function(column, n) {
    var rgb = colourRGB[n % colourRGB.length];
    return {
      label: column,
      data: _.pluck(rows, column),
      fillColor: rgbDataToColour(rgb, 0.4),
      strokeColor: rgbDataToColour(rgb, 0.9),
      pointColor: rgbDataToColour(rgb, 0.9),
      pointHighlightFill: "#fff",
      pointHighlightStroke: "rgba(220,220,220,1)"
    };
  });

  var tooltip = "<%= datasetLabel %>: <%= value %>";
  chart = new Chart(ctx).Line({labels: labels, datasets: datasets}, {
    tooltipTemplate: tooltip,
    multiTooltipTemplate: tooltip,
    barValueSpacing: 5,
    barDatasetSpacing: 1,
    pointDotRadius: 5,
    pointHitDetectionRadius: 1
  });
}

/* Bar chart of a bar result: the categories in the first column, then one
   column per series. The series' legend goes into `legendElement` (when
   given). Returns the chart, or undefined when there is nothing to draw. */
function renderBarChart(ctx, rawData, legendElement) {
  // A result without rows has null lists.
  var columns = rawData.columns || [];
  var rows = rawData.rows || [];
  var labelColumn = _.first(columns);
  var seriesColumns = _.rest(columns);
  if (seriesColumns.length === 0) {
    return undefined; // nothing to draw; the library cannot lay out an empty chart
  }

  var labels = _.pluck(rows, labelColumn);

  // The colours of a progress chart's series, series n taking entry n % 12.
  var datasets = _.map(seriesColumns, function(column, n) {
    var rgb = colourRGB[n % colourRGB.length];
    return {
      label: column,
      data: _.pluck(rows, column),
      fillColor: rgbDataToColour(rgb, 0.4),
      strokeColor: rgbDataToColour(rgb, 0.9),
      highlightFill: "#fff",
      highlightStroke: "rgba(220,220,220,1)"
    };
  });

  var tooltip = "<%= datasetLabel %>: <%= value %>";
  chart = new Chart(ctx).Bar({labels: labels, datasets: datasets}, {
    tooltipTemplate: tooltip,
    multiTooltipTemplate: tooltip,
    barValueSpacing: 5,
    barDatasetSpacing: 1,
    // Series names are column names from the query: escaped, so they show
    // as text, never markup.
    legendTemplate:
      "<ul class=\"<%= name.toLowerCase() %>-legend\">" +
      "<% for (var i = 0; i < datasets.length; i++) { %>" +
      "<li><span class=\"block\" style=\"background-color:<%= datasets[i].fillColor %>\"></span>" +
      "<span class=\"text\"><%= _.escape(datasets[i].label) %></span></li>" +
      "<% } %></ul>"
  });

  if (legendElement) legendElement.innerHTML = chart.generateLegend();
  return chart;
}

/* Doughnut chart of a ratio result: labels in the first column, values in
   the second; further columns are ignored. */
function renderDoughnutChart(ctx, rawData) {
  var columns = rawData.columns || [];
  var rows = rawData.rows || [];

  var segments = _.map(rows, function(row, n) {
    var rgb = colourRGB[n % colourRGB.length];
    return {
      label: row[columns[0]],
      value: row[columns[1]],
      color: rgbDataToColour(rgb, 1),
      highlight: rgbDataToColour(rgb, 0.8)
    };
  });

  chart = new Chart(ctx).Doughnut(segments, {
    animationSteps: 30,
    animationEasing: "easeOut",
    percentageInnerCutout: 45,
    // The share is the segment's angle in radians over 6.283, in percent.
    tooltipTemplate: "<%= label %>: <%= value %> (<%= (circumference / 6.283 * 100).toFixed(2) %>%)",
    // Labels are query results: escaped, so they show as text, never markup.
    legendTemplate:
      "<ul class=\"<%= name.toLowerCase() %>-legend\">" +
      "<% for (var i = 0; i < segments.length; i++) { %>" +
      "<li><span class=\"block\" style=\"background-color:<%= segments[i].fillColor %>\"></span>" +
      "<span class=\"text\"><%= _.escape(segments[i].label) %></span></li>" +
      "<% } %></ul>"
  });

  var legend = document.getElementById("chart-legend");
  legend.innerHTML = chart.generateLegend();

  var fitLegendHeight = function() {
    legend.style.height = document.getElementById("chart-space").clientHeight + "px";
  };
  fitLegendHeight();
  window.onresize = fitLegendHeight;
}

/* A date in the browser's local time as in "Sa, 08. 08. '15". */
function shortDate(d) {
  return shortDayNames[d.getDay()] + ", " + twoDigits(d.getDate()) + ". " +
      twoDigits(d.getMonth() + 1) + ". '" + String(d.getFullYear()).substring(2);
}

function twoDigits(n) {
  return ("0" + n).slice(-2);
}

/* "rgba(r,g,b,opacity)" of a palette entry; no or zero opacity counts as 1. */
function rgbDataToColour(rgbDat, opacity) {
  return "rgba(" + rgbDat[0] + "," + rgbDat[1] + "," + rgbDat[2] + "," + (opacity || 1) + ")";
}

/* Tab in the page's first text area types a tab (replacing any selection)
   instead of moving the focus. */
function allowTextareaTabs() {
  var textarea = document.getElementsByTagName("textarea")[0];
  if (!textarea) return;
  textarea.addEventListener("keydown", function(e) {
    if (e.keyCode !== 9) return;
    var start = this.selectionStart;
    this.value = this.value.substring(0, start) + "\t" + this.value.substring(this.selectionEnd);
    this.selectionStart = this.selectionEnd = start + 1;
    e.preventDefault();
  });
}
